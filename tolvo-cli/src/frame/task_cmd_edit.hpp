#pragma once
// `tolvo task edit`, `close`, `retry` and `resume`: changing one task.
#include <cstdint>
#include <string_view>

#include "frame/cli.hpp"
#include "frame/task_cmd_frame.hpp"

namespace tolvo::taskcmd {

void task_edit(Frame& f, const cli::TaskEditArgs& args);
void task_close(Frame& f, const cli::TaskCloseArgs& args);
void task_retry(Frame& f, const cli::TaskRetryArgs& args);
void task_resume(Frame& f, const cli::TaskResumeArgs& args);

/// Parses an edited priority: optional "+", decimal digits, at most 255; 0 becomes 1 and
/// above 4 becomes 4. Throws Error "priority must be a number 1-4".
std::uint8_t parse_priority(std::string_view text);

}  // namespace tolvo::taskcmd
