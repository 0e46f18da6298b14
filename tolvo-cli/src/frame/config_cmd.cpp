/*
 * Prints the `[repos.<name>]` stanzas of the operator config and decides whether a command line is
 * a view or an edit. cmd_config turns the arguments into a StanzaEdit first: a non-empty one goes
 * to edit_stanza, which reads the file for itself, and an empty one leads to a load and then to
 * one stanza or the table of them all.
 */
#include "frame/config_cmd.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <iostream>

#include "frame/config_cmd_edit.hpp"
#include "error.hpp"
#include "git/url.hpp"
#include "text.hpp"
#include "config/workspace.hpp"

namespace tolvo::frame {

namespace {

std::string_view on_off(bool b) { return b ? "on" : "off"; }

}  // namespace

void show_line(std::ostream& out, std::string_view key, std::string_view value) {
    out << "  " << text::pad_right(key, 12) << ' ' << value << '\n';
}

void list_stanzas(std::ostream& out, const Operator& op) {
    if (op.repos.empty()) {
        out << "no repositories configured — `tolvo config <repo> --loop`\n";
        return;
    }
    // Starts at 4, the width of the heading "repo", so short names cannot push the later columns
    // out from under their headings; a longest name of 9 columns gives 9.
    std::size_t w = 4;
    for (const auto& [name, repo] : op.repos) w = std::max(w, text::width(name));
    out << text::pad_right("repo", w) << "  loop  triage  pr   merge    siblings\n";
    for (const auto& [name, r] : op.repos) {
        out << text::pad_right(name, w) << "  " << text::pad_right(on_off(r.loop), 4) << "  "
            << text::pad_right(on_off(r.triage), 6) << "  " << text::pad_right(on_off(r.pr), 3) << "  "
            << text::pad_right(r.merge, 7) << "  " << r.siblings.size() << '\n';
    }
}

void show_stanza(std::ostream& out, const Operator& op, std::string_view name) {
    const operator_::Repo* r = op.stanza(name);
    if (!r) {
        throw Error(
            fmt::format("no [repos.{}] in operator.toml — create it with `tolvo config {} --loop`", name, name));
    }
    out << "[repos." << name << "]\n";
    show_line(out, "loop", on_off(r->loop));
    show_line(out, "triage", on_off(r->triage));
    show_line(out, "pr", on_off(r->pr));
    show_line(out, "merge", r->merge);
    for (auto [key, value] : {std::pair<std::string_view, const std::string&>{"gate", r->gate},
                              {"model", r->model},
                              {"remote", r->remote},
                              {"host", r->host}}) {
        // A blank setting is left out, while the three switches and `merge` above are printed
        // whatever they hold.
        if (text::is_blank(value)) continue;
        // A remote URL is shown without its password.
        show_line(out, key, key == "remote" ? git::redact_url(value) : value);
    }
    if (!r->siblings.empty()) {
        show_line(out, "siblings", text::join(r->siblings, ", "));
    }
}

void cmd_config(Workspace& ws, const cli::ConfigArgs& args, Console io) {
    // `--unset` and an emptied sibling list count as edits too, so without a repository they end
    // in this error and not in the listing.
    if (!stanza_edit(args).is_empty()) {
        if (!args.repo) throw Error("name a repository: `tolvo config <repo> --loop`");
        edit_stanza(ws, args, io.out, io.err);
        return;
    }
    Operator op = operator_::load(ws.home);
    if (args.repo) {
        show_stanza(io.out, op, *args.repo);
    } else {
        list_stanzas(io.out, op);
    }
}

}  // namespace tolvo::frame
