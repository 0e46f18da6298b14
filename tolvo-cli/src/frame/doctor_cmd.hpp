#pragma once
// `tolvo doctor`: walks every registered repository and says what is wrong with each, in
// sentences that name the remedy. It only reads: no file, key, hook or task is written.
#include <iosfwd>

#include "config/workspace.hpp"
#include "frame/cli.hpp"
#include "frame/console.hpp"

namespace tolvo::workspace {
struct Workspace;
}

namespace tolvo::frame {

/// `tolvo doctor`: checks every repository's setup.
void cmd_doctor(Workspace& ws, const cli::DoctorArgs& args, Console io);

/// Prints one block per registered repository in name order (an "ok" line, or its
/// findings) and the count of things to fix. A repository's failures become findings;
/// throws only when the registered names cannot be listed.
void doctor(const workspace::Workspace& ws, std::ostream& out);

}  // namespace tolvo::frame
