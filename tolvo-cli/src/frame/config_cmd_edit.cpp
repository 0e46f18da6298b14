/*
 * Applies the edits of `tolvo config` to one stanza of the operator config. stanza_edit reduces
 * the arguments to a StanzaEdit in which each setting is either left alone or given a value;
 * edit_stanza_text applies that to the file's text in memory and collects one line per change;
 * edit_stanza does the checks, locking, reading, writing and printing around it. The order there
 * matters: lock, read, edit, parse the result again, and only then replace the file, so an error
 * before that last step leaves the file as it was.
 */
#include "frame/config_cmd_edit.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <iostream>
#include <system_error>

#include "error.hpp"
#include "base/fsutil.hpp"
#include "git/url.hpp"
#include "config/operator.hpp"
#include "config/tomledit.hpp"
#include "text.hpp"
#include "config/workspace_layout.hpp"
#include "tomltext.hpp"

namespace tolvo::frame {

namespace {

using tomledit::Document;
using tomledit::Path;
using tomledit::Shape;
using tomledit::Value;

Switch switch_of(bool on, bool off) {
    // The grammar keeps only the later of a pair, so at most one of them is set.
    if (off) return Switch::off;
    if (on) return Switch::on;
    return Switch::keep;
}

/// The key a stanza holds `key` under: `triage` may be written under its second name
/// `scout`, and an edit must change that line rather than add a duplicate beside it.
std::string stored_key(const Document& doc, const Path& table, std::string_view key) {
    // With only `scout = true` in the stanza, an edit of `triage` goes to `scout`. When both keys
    // or neither are present, `triage` is the one used.
    if (key == "triage" && !doc.get(table, "triage") && doc.get(table, "scout")) return "scout";
    return std::string(key);
}

// Leaves the document alone when the key already holds this boolean, which is how a repeated
// command ends up with nothing to write. The change line carries `key` and not the stored
// spelling: turning triage off over `scout = true` stores `scout = false` and reports "triage =
// false".
void set_bool(Document& doc, const Path& table, std::string_view key, Switch wanted,
              std::vector<std::string>& changes) {
    if (wanted == Switch::keep) return;
    const bool value = wanted == Switch::on;
    const std::string stored = stored_key(doc, table, key);
    auto current = doc.get(table, stored);
    if (current && current->type == Value::Type::boolean && current->boolean == value) return;
    doc.set(table, stored, value);
    changes.push_back(fmt::format("{} = {}", key, value));
}

// An empty string is a value like any other here: it is stored as an empty string, also where the
// key was absent. Removing a key is the work of `unset`.
void set_str(Document& doc, const Path& table, std::string_view key, const std::optional<std::string>& wanted,
             std::vector<std::string>& changes) {
    if (!wanted) return;
    auto current = doc.get(table, key);
    if (current && current->type == Value::Type::string && current->string == *wanted) return;
    doc.set(table, key, *wanted);
    // The file keeps what was typed; what is printed never shows a password.
    const std::string shown = key == "remote" ? git::redact_url(*wanted) : *wanted;
    changes.push_back(fmt::format("{} = {}", key, tomltext::basic_string(shown)));
}

// Replaces the whole list and never merges into it. An absent key reads as an empty list, so
// clearing it changes nothing, while the same names in another order count as a change. The report
// gives only the number of entries: two siblings print as "siblings = [2]".
void set_siblings(Document& doc, const Path& table, const std::optional<std::vector<std::string>>& wanted,
                  std::vector<std::string>& changes) {
    if (!wanted) return;
    auto current = doc.get(table, "siblings");
    std::vector<std::string> now;
    if (current && current->type == Value::Type::array) now = current->strings;
    if (now == *wanted) return;
    doc.set(table, "siblings", *wanted);
    changes.push_back(fmt::format("siblings = [{}]", wanted->size()));
}

std::string unset_keys_list() { return text::join(kUnsetKeys, ", "); }

// Runs before the file is read, so one unknown key rejects the whole edit, including its valid
// parts.
void check_unset_keys(std::string_view name, const std::vector<std::string>& keys) {
    for (const auto& key : keys) {
        if (std::find(std::begin(kUnsetKeys), std::end(kUnsetKeys), key) == std::end(kUnsetKeys)) {
            throw Error(fmt::format("`{}` is not a key of [repos.{}] — one of: {}", key, name, unset_keys_list()));
        }
    }
}

}  // namespace

// An optional that holds an empty string or an empty list still counts as an edit. A setting added
// to StanzaEdit must be tested here as well, or cmd_config would take a command that sets only
// that one for a view.
bool StanzaEdit::is_empty() const {
    return loop == Switch::keep && triage == Switch::keep && pr == Switch::keep && !merge && !gate && !model &&
           !remote && !host && !siblings && unset.empty();
}

StanzaEdit stanza_edit(const cli::ConfigArgs& args) {
    StanzaEdit e;
    e.unset = args.unset;
    e.merge = args.merge;
    e.gate = args.gate;
    e.model = args.model;
    e.remote = args.remote;
    e.host = args.host;
    // A single empty value clears the list, whereas no value at all leaves `e.siblings` unset,
    // meaning keep what the file has.
    if (args.siblings.size() == 1 && args.siblings.front().empty()) {
        e.siblings = std::vector<std::string>{};
    } else if (!args.siblings.empty()) {
        e.siblings = args.siblings;
    }
    e.loop = switch_of(args.in_loop, args.no_loop);
    e.triage = switch_of(args.triage, args.no_triage);
    e.pr = switch_of(args.pr, args.no_pr);
    return e;
}

// Works on text alone; `path` serves only the error messages. The result holds the full new text
// even when no change was recorded, so the caller decides from `changes` and `created` whether to
// write.
EditResult edit_stanza_text(std::string_view text, const std::filesystem::path& path, std::string_view name,
                            const StanzaEdit& edit) {
    Document doc = with_context(fmt::format("parsing {}", path.string()), [&] { return Document::parse(text); });

    const Path repos{"repos"};
    switch (doc.shape(repos)) {
    case Shape::missing:
    case Shape::table:
    case Shape::implicit_table:
    case Shape::dotted_table: break;
    default: throw Error(fmt::format("`repos` in {} is not a table", path.string()));
    }

    const Path table{"repos", std::string(name)};
    // Taken before add_table alters the document, because `created` below needs the earlier state.
    // A stanza that exists only through a deeper header, such as `[repos.web.x]`, gets its own
    // header but is not reported as created.
    const Shape shape = doc.shape(table);
    switch (shape) {
    case Shape::missing:
    case Shape::implicit_table: doc.add_table(table); break;
    case Shape::table: break;
    case Shape::dotted_table:
        throw Error(fmt::format("[repos.{}] is written as dotted keys, not as a table — edit it by hand", name));
    default: throw Error(fmt::format("[repos.{}] is not a table", name));
    }

    EditResult result;
    result.created = shape == Shape::missing;
    auto& changes = result.changes;
    set_bool(doc, table, "loop", edit.loop, changes);
    set_bool(doc, table, "triage", edit.triage, changes);
    set_bool(doc, table, "pr", edit.pr, changes);
    set_str(doc, table, "merge", edit.merge, changes);
    set_str(doc, table, "gate", edit.gate, changes);
    set_str(doc, table, "model", edit.model, changes);
    set_str(doc, table, "remote", edit.remote, changes);
    set_str(doc, table, "host", edit.host, changes);
    set_siblings(doc, table, edit.siblings, changes);
    // Unsetting comes after the setters, so a key both set and unset in one edit ends up absent. A
    // key that was not there adds no line. For `triage`, the removal of `scout` stands left of the
    // `||` so that it runs even when `triage` was already removed.
    for (const auto& key : edit.unset) {
        bool removed = doc.remove(table, key);
        // `scout` is triage's second name: unsetting triage leaves neither spelling behind.
        if (key == "triage") removed = doc.remove(table, "scout") || removed;
        if (removed) changes.push_back(fmt::format("{} unset", key));
    }
    result.text = doc.render();
    return result;
}

void edit_stanza(Workspace& ws, const cli::ConfigArgs& args, std::ostream& out, std::ostream& err) {
    if (!args.repo) throw Error("name a repository: `tolvo config <repo> --loop`");
    const std::string& name = *args.repo;
    const StanzaEdit wanted = stanza_edit(args);

    // Only a warning: a stanza may be written before its repository is added.
    if (!ws.has_checkout(name)) {
        err << fmt::format("warning: no bare origin for `{}` yet — `tolvo add {} --from <path-or-url>`\n", name, name);
        err.flush();
    }
    if (!workspace::is_usable_name(name)) {
        throw Error(fmt::format("`{}` is not a usable repository name", name));
    }
    check_unset_keys(name, wanted.unset);

    const std::filesystem::path path = workspace::operator_path(ws.home);
    // Another edit between this read and the rename below would be lost while it reported
    // success.
    const fsutil::Lock guard = fsutil::Lock::file(path);
    // Read under the lock, which `guard` holds until the function returns and so past the
    // replacement below.
    const std::string text =
        with_context(fmt::format("no operator config at {} — write one with `tolvo daemon --init`, then "
                                 "configure repos here",
                                 path.string()),
                     [&] { return fsutil::read_regular(path, operator_::kMaxFileBytes); });

    EditResult result = edit_stanza_text(text, path, name, wanted);
    // A stanza just created is written even with no other change, for example when the only
    // request was to unset a key in a missing stanza.
    if (result.changes.empty() && !result.created) {
        out << fmt::format("[repos.{}] already says that — nothing written\n", name);
        return;
    }

    // Runs the new text through the loader's own parser and drops the result; if it throws,
    // replace_file is never reached.
    with_context(fmt::format("this edit would leave {} unloadable — nothing was written", path.string()),
                 [&] { (void)operator_::parse(result.text); });

    // An operator.toml kept as a symbolic link (into a dotfiles checkout, say) stays a link:
    // the file it points at is the one replaced.
    std::filesystem::path target = path;
    // With the error code, these calls report failure instead of throwing, and `target` then stays
    // the path itself.
    std::error_code ec;
    if (std::filesystem::is_symlink(path, ec)) {
        std::filesystem::path real = std::filesystem::canonical(path, ec);
        if (!ec) target = real;
    }
    fsutil::replace_file(target, result.text, "toml.tmp");

    // Put in front so that the creation reads before the settings made in it; all output comes
    // after the file has been replaced.
    if (result.created) {
        result.changes.insert(result.changes.begin(), fmt::format("[repos.{}] created", name));
    }
    out << path.string() << ":\n";
    for (const auto& line : result.changes) out << "  " << line << '\n';
}

}  // namespace tolvo::frame
