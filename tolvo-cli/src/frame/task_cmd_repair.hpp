#pragma once
// `tolvo task repair`: mending task files the loader cannot read.
#include "frame/cli.hpp"
#include "frame/task_cmd_frame.hpp"

namespace tolvo::taskcmd {

void task_repair(Frame& f, const cli::TaskRepairArgs& args);

}  // namespace tolvo::taskcmd
