#pragma once
// `tolvo merge`: landing a reviewed branch, as the person asks for it.
#include "config/workspace.hpp"
#include "frame/cli.hpp"
#include "frame/console.hpp"

namespace tolvo::frame {

/// `tolvo merge`: lands a reviewed branch and moves to done the review tasks on it whose
/// commits (their Tolvo-Task trailers) the default branch now holds.
void cmd_merge(Workspace& ws, const cli::MergeArgs& args, Console io);

}  // namespace tolvo::frame
