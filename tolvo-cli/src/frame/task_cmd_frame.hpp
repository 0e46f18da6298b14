#pragma once
// What every `tolvo task` subcommand works with: the repository, the workspace, the
// operator's configuration when it loads, and the two output streams.
#include <iosfwd>
#include <optional>
#include <string>

#include "config/operator.hpp"
#include "config/workspace.hpp"

namespace tolvo::taskcmd {

/// What every subcommand works with.
struct Frame {
    workspace::Workspace& ws;
    std::string repo;
    std::optional<operator_::Operator> op;  ///< absent when operator.toml does not load
    std::ostream& out;                      ///< results
    std::ostream& err;                      ///< warnings the person must see
};

}  // namespace tolvo::taskcmd
