#pragma once
// The first prompts of task and triage runs: what the model is told about the task it works
// (its place in a tree of subtasks, its track, its TODO.md item, how it may split itself) or
// the work list a triage must not repeat.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "task.hpp"

namespace tolvo::taskprompt {

/// The task prompt of `t`, read against all tasks of its repository (parent, siblings,
/// children, track root and depth are looked up there; `t` need not be among them).
std::string task_prompt(const Task& t, std::span<const Task> tasks);

/// The triage prompt: the open task titles as the work list ("(the work list is empty)" when
/// there are none) and, when `focus` is not blank, "Focus on: {focus}" at the end.
std::string triage_prompt(std::string_view focus, const std::vector<std::string>& open_titles);

/// From `pos` on, the next task whose status is done or wontfix as "{id} «{title}»", with
/// `pos` left just after it; nothing (and `pos` at `end`) when there is none.
std::optional<std::string> first_settled_task(std::vector<const Task*>::const_iterator& pos,
                                              std::vector<const Task*>::const_iterator end);

/// The tasks whose status is neither done nor wontfix, in their order.
std::vector<Task> retain_open_tasks(std::vector<Task> tasks);

}  // namespace tolvo::taskprompt
