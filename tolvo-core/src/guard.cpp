#include "guard.hpp"

#include <algorithm>
#include <cstdio>
#include <ranges>
#include <utility>

#include "guard_script.hpp"
#include "json.hpp"
#include "text.hpp"

namespace tolvo::guard {

namespace {

// The deny script is the three files of guard/ (guard_script.hpp) joined by a blank line: the
// head (the run's constants, the rules on text and what they share), the part that reads a
// Bash command as the shell will (shell.py), then the rules on what a call runs and the judging
// of an event. The head's markers, each a Python literal so that the file stays valid Python,
// are filled per run: the protected branch, the protected roots, the operator's home, the
// person's home and the text of later.py, the code only some calls need. The script must stay
// valid for every Python 3 (no f-strings, no atomic groups), no pattern may backtrack without
// bound and nothing may recurse without a bound: a hook that crashes or times out lets the
// call through.

/// A marker of the script's head and the Python literal it is replaced with.
struct Marker {
    std::string_view text;
    std::string value;
};

/// `text` with the first occurrence of each marker replaced by its value. Every marker is
/// looked for in `text` itself, never in a value filled in before: a branch or a path that
/// holds a marker's text must stay a plain string, not become a second place to fill.
std::string fill(std::string_view text, const std::vector<Marker>& markers) {
    std::vector<std::pair<std::size_t, const Marker*>> found;
    for (const Marker& marker : markers) {
        const std::size_t at = text.find(marker.text);
        if (at != std::string_view::npos) found.emplace_back(at, &marker);
    }
    std::ranges::sort(found, {}, &std::pair<std::size_t, const Marker*>::first);
    std::string out;
    std::size_t from = 0;
    for (const auto& [at, marker] : found) {
        out += text.substr(from, at - from);
        out += marker->value;
        from = at + marker->text.size();
    }
    out += text.substr(from);
    return out;
}

std::string py_list(const std::vector<std::string>& items) {
    return "[" + text::join(items | std::views::transform(py_literal), ", ") + "]";
}

json::Value deny_entry(std::string_view path) {
    json::Value entry = json::Value::object();
    entry.set("mode", "deny");
    entry.set("path", path);
    return entry;
}

constexpr std::string_view kOperatorNames[] = {
    "operator.toml", "repos.toml", "tolvo.db",  "ollama.key",        "locks",       "memory",
    "reports",       "tasks",      "knowledge", "daemon-state.json", "daemon.lock",
};

}  // namespace

std::string py_literal(std::string_view text) {
    const std::string valid = text::lossy(text);
    std::string out = "'";
    for (const char c : valid) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\'': out += "\\'"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default:
            if (byte < 0x20) {
                char buf[5];
                std::snprintf(buf, sizeof buf, "\\x%02x", byte);
                out += buf;
            } else {
                out += c;
            }
        }
    }
    out += "'";
    return out;
}

std::string deny_script(std::string_view branch, const std::vector<std::string>& roots, const Homes& homes) {
    std::string script = fill(kHeadPy, {
                                           {"\"@PROTECTED_BRANCH@\"", py_literal(branch)},
                                           {"[\"@PROTECTED_ROOTS@\"]", py_list(roots)},
                                           {"[\"@OPERATOR_HOME@\"]", py_list(homes.operator_home)},
                                           {"\"@USER_HOME@\"", py_literal(homes.user_home)},
                                           {"\"@LATER_CODE@\"", py_literal(kLaterPy)},
                                       });
    script += '\n';
    script += kShellPy;
    script += '\n';
    script += kRulesPy;
    return script;
}

std::string hook_command(const GuardCommand& guard) {
    return "\"" + guard.program.string() + "\" \"" + guard.script.string() + "\"";
}

std::vector<std::string> operator_paths(const Homes& homes) {
    std::vector<std::string> out;
    for (const std::string& home : homes.operator_home) {
        for (std::string_view name : kOperatorNames) {
            std::string path = home;
            if (path.empty() || path.back() != '/') path += '/';
            path += name;
            out.push_back(std::move(path));
        }
    }
    return out;
}

std::string settings_json(std::string_view command, bool sandbox, const std::vector<std::string>& roots,
                          const std::vector<std::string>& extra_paths) {
    json::Value hook = json::Value::object();
    hook.set("command", command);
    hook.set("timeout", 15);
    hook.set("type", "command");
    json::Value matcher = json::Value::object();
    matcher.set("hooks", json::Value(json::Array{hook}));
    matcher.set("matcher", "^(Bash|Write|Edit|Read|NotebookEdit|Grep|Glob)$");
    json::Value hooks = json::Value::object();
    hooks.set("PreToolUse", json::Value(json::Array{matcher}));

    json::Value doc = json::Value::object();
    doc.set("hooks", hooks);
    if (sandbox) {
        json::Value files = json::Value::array();
        for (std::string_view fixed : {"~/.ssh", "~/.aws", "~/.config/gh", "~/.claude/.credentials.json",
                                       "~/.tolvo/backup.pass", "~/.tolvo/tasks", "~/.tolvo/memory", "~/.tolvo/reports"})
            files.push(deny_entry(fixed));
        for (const std::string& root : roots) files.push(deny_entry(root));
        for (const std::string& path : extra_paths) files.push(deny_entry(path));
        // The variables the program is given its credentials in: its login token, and a key
        // the person's own settings may put in its environment.
        json::Value env_vars = json::Value::array();
        for (std::string_view name : {"CLAUDE_CODE_OAUTH_TOKEN", "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN"}) {
            json::Value entry = json::Value::object();
            entry.set("mode", "deny");
            entry.set("name", name);
            env_vars.push(std::move(entry));
        }
        json::Value credentials = json::Value::object();
        credentials.set("envVars", env_vars);
        credentials.set("files", files);
        json::Value box = json::Value::object();
        box.set("credentials", credentials);
        box.set("enabled", true);
        doc.set("sandbox", box);
    }
    doc.sort_keys();
    return json::dump(doc, json::Style::Compact);
}

}  // namespace tolvo::guard
