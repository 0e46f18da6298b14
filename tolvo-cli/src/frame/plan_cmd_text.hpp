#pragma once
// The texts of an attended planning session: what the model is told and shown when it
// starts, and the receipt the person reads when it ends.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "task.hpp"

namespace tolvo::frame::plan {

/// The system text handed to the session's model: nine paragraphs joined by one empty line,
/// without a final line feed, naming `repo` (three times) and `assignee` (in the command that
/// files each task).
std::string system_prompt(std::string_view repo, std::string_view assignee);

/// The most bytes the opening message may have. It travels as one argument of the session's
/// program, and Linux takes at most 128 KiB per argument (its final NUL included); the margin
/// leaves room for the text around the work list.
inline constexpr std::size_t kOpeningMaxBytes = 120 * 1024;

/// What the model is shown of the work list: "- {id} {title}" for every task in `tasks` (in
/// their order, the queue order) whose status is not done, joined by line feeds, in at most
/// `max_bytes` bytes: the lines that fit, then "- … and {n} more not shown here — `tolvo task
/// list {repo}` lists them all" for the rest. "(the work list is empty)" when there is none.
std::string work_list(const std::vector<Task>& tasks, std::string_view repo, std::size_t max_bytes);

/// The session's first message: "Let's plan: {focus, trimmed}" (or "Ask me what we are
/// planning." for a blank focus), an empty line, the work list heading, an empty line and
/// `work_list`.
std::string opening_message(std::string_view focus, std::string_view work_list);

/// `opening_message` with the `work_list` of `tasks` cut so that the whole message keeps
/// within `kOpeningMaxBytes` (unless the focus alone is longer).
std::string opening(std::string_view focus, const std::vector<Task>& tasks, std::string_view repo);

/// What the person reads after the session, each line ended by a line feed: with `filed`
/// (sorted by id) empty, an empty line and "plan {id} — no tasks were filed"; else an empty
/// line, "plan {id} — {n} task(s) filed:", one line per task "  {indent}{id}  [{kind}/p{priority}/
/// {effort}] {title}  (assignee: {assignee})", whose indent is two spaces for each ancestor
/// also in `filed`, counted up the parent chain until one that is not and at most 3, and the
/// line that points at `tolvo task list {repo}`.
std::string receipt(std::string_view run_id, std::string_view repo, const std::vector<Task>& filed);

}  // namespace tolvo::frame::plan
