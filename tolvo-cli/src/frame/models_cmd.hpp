#pragma once
// `tolvo db import` and `tolvo learn`: the model store rebuilt from what the home keeps for
// good, and the per-model report derived from the same records.
#include "config/workspace.hpp"
#include "frame/cli.hpp"
#include "frame/console.hpp"

namespace tolvo::frame {

/// `tolvo db import`: records every finished run, every loadable bench result and every
/// loadable catalogue snapshot into the store, then prints the counts. A store error ends it
/// at once (what was recorded stays; no counts are printed).
void cmd_db(Workspace& ws, const cli::DbCommand& cmd, Console io);

/// `tolvo learn [--md]`: prints the learn report; with `--md` also writes `models.md`. On a
/// terminal the report's control characters are shown, never obeyed.
void cmd_learn(Workspace& ws, const cli::LearnArgs& args, Console io);

}  // namespace tolvo::frame
