#pragma once
// `tolvo forget`: hands a repository back. What makes the operator treat it as its own goes
// (the registry entry, its operator.toml stanza, the loop memory, the pre-receive hook it
// installed); the checkout with its branches, the run records and the task files stay.
#include <cstddef>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "config/workspace.hpp"
#include "frame/cli.hpp"
#include "frame/console.hpp"

namespace tolvo::workspace {
struct Workspace;
}

namespace tolvo::forget {

/// What forgetting a repository would touch and what it would leave.
struct Gathered {
    std::string name;
    std::filesystem::path checkout;
    std::size_t unmerged_branches = 0;  ///< run branches the default branch lacks
    std::size_t run_records = 0;        ///< run records of this repository
    std::size_t task_files = 0;         ///< `*.md` entries of tasks/<name>
    bool has_config = false;            ///< operator.toml loads and holds [repos.<name>]
    bool has_memory = false;            ///< memory/<name>.json exists
    bool own_hook = false;              ///< the checkout's pre-receive hook is this system's
};

/// Looks without changing anything. Throws "no such repository `{name}` — register it with
/// `tolvo add {name}`" for an unregistered name, and "a run for `{name}` is in flight (pid
/// {pid}) — wait for it, or `tolvo cancel`" while the run lock names a live process.
Gathered gather(const workspace::Workspace& ws, std::string_view name);

/// Removes, in this order, the stanza, the loop memory, the registry entry (saved) and the
/// system's pre-receive hook; returns one line per step that changed something. The first
/// failure is thrown and ends it (earlier steps stay done); a hook that cannot be removed
/// only gives a warning line.
std::vector<std::string> apply(workspace::Workspace& ws, std::string_view name);

/// The lines of a dry run, header first, each ending with a line feed.
std::string dry_run_text(const Gathered& g);

/// The whole command: gathers, then prints the dry run or applies and reports on `out`.
void command(workspace::Workspace& ws, std::string_view name, bool dry_run, std::ostream& out);

}  // namespace tolvo::forget

namespace tolvo::frame {

/// `tolvo forget`: hands a repository back.
void cmd_forget(Workspace& ws, const cli::ForgetArgs& args, Console io);

}  // namespace tolvo::frame
