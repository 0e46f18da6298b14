#pragma once
// The intake check: signs in a task's text that an unattended run in a throwaway clone of
// this repository cannot do the work. Pure: it reads nothing but its arguments.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "task.hpp"

namespace tolvo::intake {

/// Why a task is held back from an unattended run.
struct IntakeFinding {
    std::string message;  ///< a sentence for the person, naming the remedy
    std::string kind;     ///< "nested-content", "foreign-repo" or "human-power"

    bool operator==(const IntakeFinding&) const = default;
};

/// The first finding for `t` in repository `repo`: work inside one of the nested-content
/// paths, work that belongs to another of the registered `repos`, then powers only a person
/// has. nullopt when the task may run, or when it carries the label `trusted` (any case).
std::optional<IntakeFinding> check(const Task& t, std::string_view repo, const std::vector<std::string>& repos,
                                   const std::vector<std::string>& content);

}  // namespace tolvo::intake
