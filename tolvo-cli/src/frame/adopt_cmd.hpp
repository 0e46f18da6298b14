#pragma once
// `tolvo adopt`: moves a home from the old layout, a bare origin <home>/repos/<name>.git per
// repository, to registered checkouts that runs publish into. Nothing is deleted: the old
// origins are moved aside under a time-stamped name for the person to remove.
#include <iosfwd>
#include <string_view>

#include "clock.hpp"
#include "config/workspace.hpp"
#include "frame/cli.hpp"
#include "frame/console.hpp"

namespace tolvo::workspace {
struct Workspace;
}

namespace tolvo::adopt {

/// Adopts every bare origin of <home>/repos into the checkout of the same name (the
/// registered checkout of a registered name, else `<root>/<name>`): copies the branches the
/// checkout lacks, records the default branch, sets the receive options and installs the
/// hook; then keeps every registration, adds the adopted names, saves the registry (the old
/// file kept as repos.toml.bak) and renames the repos directory to
/// repos.retired-<`now` in UTC>Z. `root` is used in the registry exactly as typed. With
/// `dry_run` only reports. Throws the refusals (a live daemon, a live run lock) before
/// anything changes, and the first failure that stops the migration.
void run(workspace::Workspace& ws, std::string_view root, bool dry_run, std::ostream& out,
         clock::Timestamp now = clock::now());

}  // namespace tolvo::adopt

namespace tolvo::frame {

/// `tolvo adopt`: migrates a bare-origin workspace to local checkouts.
void cmd_adopt(Workspace& ws, const cli::AdoptArgs& args, Console io);

}  // namespace tolvo::frame
