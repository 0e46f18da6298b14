#pragma once
// The first prompts of task and triage runs, built from the repository's work list.
#include <string>
#include <string_view>
#include <vector>

#include "task.hpp"

namespace tolvo::run {

/// The prompt of a task run: the task's id, title and body (between <task-body> markers),
/// in the context of the repository's `tasks`.
std::string task_prompt(const Task& task, const std::vector<Task>& tasks);

/// The prompt of a triage run: propose work without doing any, not repeating `open_titles`;
/// `focus` (trimmed) narrows it when not blank.
std::string triage_prompt(std::string_view focus, const std::vector<std::string>& open_titles);

/// The tasks whose status is neither done nor wontfix, in list order.
std::vector<Task> retain_open_tasks(const std::vector<Task>& tasks);

}  // namespace tolvo::run
