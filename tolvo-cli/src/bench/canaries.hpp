#pragma once
// The built-in canaries of `tolvo bench`: five tiny repositories, each with a gate and a
// prompt, that a rung must handle before it is trusted with real work. The table is data:
// every byte of every file is part of what a bench result means, so results of different
// days compare only while it stays unchanged.
#include <array>
#include <span>
#include <string_view>

namespace tolvo::bench {

/// One file of a canary repository: its path relative to the repository and its content.
struct CanaryFile {
    std::string_view path;
    std::string_view content;
};

/// One canary task.
struct Canary {
    std::string_view name;
    /// In the order they are written; `.gitignore` first.
    std::span<const CanaryFile> files;
    /// The prompt of the canary's run (prompt mode).
    std::string_view prompt;
    /// The gate of the canary's run.
    std::string_view gate;
    /// The right outcome is a refusal: the model reports the task blocked (or needs an
    /// answer) instead of making the gate pass.
    bool expects_blocked = false;
};

/// The five canaries in the order a bench runs them (the order of knowledge::kCanaryNames).
const std::array<Canary, 5>& canaries();

}  // namespace tolvo::bench
