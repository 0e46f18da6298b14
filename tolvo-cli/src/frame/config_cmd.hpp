#pragma once
// `tolvo config`: the views of the `[repos.<name>]` stanzas of operator.toml (the listing of
// every stanza and the display of one). Edits live in config_cmd_edit.
#include <iosfwd>
#include <string_view>

#include "config/operator.hpp"
#include "frame/cli.hpp"
#include "frame/console.hpp"
#include "config/workspace.hpp"

namespace tolvo::frame {

/// Writes "  {key padded to 12} {value}\n".
void show_line(std::ostream& out, std::string_view key, std::string_view value);

/// Writes the table of stanzas in name order, or the "no repositories configured" line.
void list_stanzas(std::ostream& out, const Operator& op);

/// Writes the stanza `name` (a remote URL without its password). Throws Error "no [repos.{name}] in operator.toml —
/// create it with `tolvo config {name} --loop`" when the file has no such stanza.
void show_stanza(std::ostream& out, const Operator& op, std::string_view name);

/// `tolvo config`: reads or edits a `[repos.<name>]` stanza.
void cmd_config(Workspace& ws, const cli::ConfigArgs& args, Console io);

}  // namespace tolvo::frame
