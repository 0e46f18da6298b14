#pragma once
// `tolvo config <repo> --…`: changes the keys of one `[repos.<name>]` stanza named on the
// command line and keeps every other byte of operator.toml. The edited text must load
// before it replaces the file.
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/cli.hpp"
#include "config/workspace.hpp"

namespace tolvo::frame {

/// One boolean of the command line: `--x` sets it, `--no-x` clears it, neither leaves it.
enum class Switch { keep, on, off };

/// The change the command line asks for, before any file is read.
struct StanzaEdit {
    std::vector<std::string> unset;  ///< every `--unset KEY`, in order
    std::optional<std::string> merge, gate, model, remote, host;
    /// Absent without `--sibling`; one empty `--sibling ""` asks for an empty list.
    std::optional<std::vector<std::string>> siblings;
    Switch loop = Switch::keep;
    Switch triage = Switch::keep;
    Switch pr = Switch::keep;

    /// True when nothing at all is asked for.
    bool is_empty() const;
};

/// The StanzaEdit of a command line.
StanzaEdit stanza_edit(const cli::ConfigArgs& args);

/// The keys `--unset` accepts, in the order its error lists them.
inline constexpr std::string_view kUnsetKeys[] = {"loop",  "triage", "merge", "siblings", "gate",
                                                  "model", "remote", "host",  "pr"};

/// What an edit of the text came to.
struct EditResult {
    std::string text;                  ///< the edited text (the input when nothing changed)
    std::vector<std::string> changes;  ///< one line per effective change, in order
    bool created = false;              ///< the stanza did not exist before
};

/// Applies `edit` to the stanza `name` in operator.toml text (`path` names the file in
/// messages). Throws Error "parsing {path}" over the reader's message, "`repos` in {path}
/// is not a table", "[repos.{name}] is not a table" (an inline table or another value),
/// or a refusal for a stanza written as dotted keys. Does not check that the result loads.
EditResult edit_stanza_text(std::string_view text, const std::filesystem::path& path, std::string_view name,
                            const StanzaEdit& edit);

/// The whole edit: warns on `err` when the repository has no usable checkout, checks the
/// name and the `--unset` keys, edits <home>/operator.toml, refuses text that would not
/// load, replaces the file through operator.toml.tmp and reports on `out`. Throws Error
/// on every refusal; the file is then untouched.
void edit_stanza(Workspace& ws, const cli::ConfigArgs& args, std::ostream& out, std::ostream& err);

}  // namespace tolvo::frame
