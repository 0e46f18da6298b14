#include "config/workspace.hpp"

#include <fmt/core.h>
#include <git2.h>
#include <toml++/toml.h>


#include "error.hpp"
#include "base/fsutil.hpp"
#include "base/lib.hpp"
#include "text.hpp"
#include "tomltext.hpp"

namespace tolvo::workspace {

namespace fs = std::filesystem;

// ---- the home layout -------------------------------------------------------------------

fs::path registry_path(const fs::path& home) { return home / "repos.toml"; }
fs::path operator_path(const fs::path& home) { return home / "operator.toml"; }
fs::path db_path(const fs::path& home) { return home / "tolvo.db"; }
fs::path ollama_key_path(const fs::path& home) { return home / "ollama.key"; }
fs::path daemon_lock_path(const fs::path& home) { return home / "daemon.lock"; }
fs::path daemon_state_path(const fs::path& home) { return home / "daemon-state.json"; }
fs::path daemon_log_path(const fs::path& home) { return home / "daemon.log"; }
fs::path runs_dir(const fs::path& home) { return home / "runs"; }
fs::path tasks_dir(const fs::path& home) { return home / "tasks"; }
fs::path memory_dir(const fs::path& home) { return home / "memory"; }
fs::path locks_dir(const fs::path& home) { return home / "locks"; }
fs::path reports_dir(const fs::path& home) { return home / "reports"; }
fs::path knowledge_dir(const fs::path& home) { return home / "knowledge"; }
fs::path tmp_dir(const fs::path& home) { return home / "tmp"; }

fs::path repo_tasks_dir(const fs::path& home, std::string_view name) {
    if (!is_usable_name(name)) {
        throw Error(fmt::format("`{}` is not a usable repository name", name));
    }
    return tasks_dir(home) / std::string(name);
}

fs::path memory_file(const fs::path& home, std::string_view name) {
    return memory_dir(home) / (std::string(name) + ".json");
}

fs::path lock_file(const fs::path& home, std::string_view name) {
    return locks_dir(home) / (std::string(name) + ".lock");
}

fs::path report_file(const fs::path& home, std::string_view name) {
    return reports_dir(home) / (std::string(name) + ".jsonl");
}

// ---- the rules -------------------------------------------------------------------------

fs::path expand_tilde(std::string_view path) { return lib::expand_tilde(path); }

fs::path checkout_path(std::string_view root, std::string_view name, std::string_view entry_path) {
    if (!text::is_blank(entry_path)) return expand_tilde(entry_path);
    return expand_tilde(root) / std::string(name);
}

bool is_usable_name(std::string_view name) {
    if (name.empty() || name.size() > 64 || name.front() == '.') return false;
    for (char c : name) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

bool is_checkout_blocking(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_directory(path, ec)) return false;
    // libgit2 counts its users; one init for the life of the process is enough here.
    static const int init = git_libgit2_init();
    if (init < 0) return false;
    return git_repository_open_ext(nullptr, path.c_str(), 0, nullptr) == 0;
}

bool is_checkout(const fs::path& path) { return is_checkout_blocking(path); }

// ---- reading repos.toml ----------------------------------------------------------------

namespace {

std::string where(const toml::node& node) {
    const auto& at = node.source().begin;
    return fmt::format(" at line {}, column {}", at.line, at.column);
}

/// A value's kind and, for scalars, its text, as schema errors name it.
std::string describe(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::string:
            return fmt::format("string {}", tomltext::basic_string(**node.as_string()));
        case toml::node_type::integer: return fmt::format("integer `{}`", **node.as_integer());
        case toml::node_type::floating_point:
            return fmt::format("floating point `{}`", **node.as_floating_point());
        case toml::node_type::boolean:
            return fmt::format("boolean `{}`", **node.as_boolean() ? "true" : "false");
        case toml::node_type::array: return "sequence";
        case toml::node_type::table: return "map";
        case toml::node_type::date: return "date";
        case toml::node_type::time: return "time";
        case toml::node_type::date_time: return "date-time";
        default: return "value";
    }
}

[[noreturn]] void wrong_type(const toml::node& node, std::string_view expected) {
    throw Error(fmt::format("invalid type: {}, expected {}{}", describe(node), expected, where(node)));
}

std::string string_value(const toml::node& node) {
    if (!node.is_string()) wrong_type(node, "a string");
    return **node.as_string();
}

RepoEntry parse_entry(const toml::node& node) {
    const auto* table = node.as_table();
    if (table == nullptr) wrong_type(node, "struct RepoEntry");
    RepoEntry entry;
    for (const auto& [key, value] : *table) {
        if (key.str() != "path") {
            throw Error(fmt::format("unknown field `{}`, expected `path`{}", key.str(), where(value)));
        }
        entry.path = string_value(value);
    }
    return entry;
}

}  // namespace

Registry parse_registry(std::string_view text) {
    toml::table doc;
    try {
        doc = toml::parse(text);
    } catch (const toml::parse_error& e) {
        const auto& at = e.source().begin;
        throw Error(fmt::format("{} at line {}, column {}", e.description(), at.line, at.column));
    }
    Registry registry;
    for (const auto& [key, value] : doc) {
        if (key.str() == "root") {
            registry.root = string_value(value);
        } else if (key.str() == "repos") {
            const auto* repos = value.as_table();
            if (repos == nullptr) wrong_type(value, "a map");
            for (const auto& [name, entry] : *repos) {
                registry.repos.emplace(std::string(name.str()), parse_entry(entry));
            }
        } else {
            throw Error(fmt::format("unknown field `{}`, expected `root` or `repos`{}", key.str(),
                                    where(value)));
        }
    }
    return registry;
}

Registry load_registry(const fs::path& home) {
    const fs::path path = registry_path(home);
    std::string bytes;
    try {
        bytes = fsutil::read_file(path);
    } catch (fsutil::IoError& e) {
        // A missing file, or a missing directory on its way, is the default registry.
        if (e.not_found()) return Registry::defaults();
        e.context(fmt::format("reading {}", path.string()));
        throw;
    }
    if (!text::is_utf8(bytes)) {
        Error e("stream did not contain valid UTF-8");
        e.context(fmt::format("reading {}", path.string()));
        throw e;
    }
    return with_context(fmt::format("parsing {}", path.string()), [&] { return parse_registry(bytes); });
}

// ---- writing repos.toml ----------------------------------------------------------------

std::string render_registry(const Registry& registry) {
    // Every later start reads the file back and refuses bytes that are not UTF-8, so writing
    // them would stop every command until the file is mended by hand.
    auto check = [](std::string_view what, std::string_view value) {
        if (!text::is_utf8(value)) throw Error(fmt::format("{} is not valid UTF-8: {}", what, text::lossy(value)));
    };
    check("the root", registry.root);
    for (const auto& [name, entry] : registry.repos) {
        check("a repository name", name);
        check(fmt::format("the path of `{}`", text::lossy(name)), entry.path);
    }
    std::string out = fmt::format("root = {}\n", tomltext::basic_string(registry.root));
    if (registry.repos.empty()) {
        out += "\n[repos]\n";
        return out;
    }
    for (const auto& [name, entry] : registry.repos) {
        out += fmt::format("\n[repos.{}]\n", tomltext::key(name));
        if (!entry.path.empty()) out += fmt::format("path = {}\n", tomltext::basic_string(entry.path));
    }
    return out;
}

// ---- the Workspace ---------------------------------------------------------------------

Workspace Workspace::open(const fs::path& home) {
    Workspace ws{home, Registry::defaults()};
    try {
        ws.registry = load_registry(home);
    } catch (const std::exception&) {
        // A scratch home with a broken registry is treated as empty; the error is not the
        // caller's concern here.
    }
    return ws;
}

std::vector<std::string> Workspace::names() const {
    std::vector<std::string> out;
    out.reserve(registry.repos.size());
    for (const auto& [name, entry] : registry.repos) out.push_back(name);
    return out;
}

fs::path Workspace::checkout(std::string_view name) const {
    auto it = registry.repos.find(std::string(name));
    if (it == registry.repos.end()) {
        throw Error(fmt::format("no such repository `{}` — register it with `tolvo add {}`", name, name));
    }
    return checkout_path(registry.root, name, it->second.path);
}

bool Workspace::has_checkout(std::string_view name) const {
    try {
        return is_checkout_blocking(checkout(name));
    } catch (const std::exception&) {
        return false;
    }
}

std::vector<std::string> Workspace::protected_roots() const {
    std::vector<std::string> out;
    auto push = [&out](std::string s) {
        for (const auto& have : out) {
            if (have == s) return;
        }
        out.push_back(std::move(s));
    };
    auto add = [&push](std::string_view raw) {
        std::string_view trimmed = text::trim(raw);
        if (trimmed.empty()) return;
        push(std::string(trimmed));
        push(expand_tilde(trimmed).string());
    };
    add(registry.root);
    for (const auto& [name, entry] : registry.repos) add(entry.path);
    return out;
}

void Workspace::save_registry() const {
    const fs::path path = registry_path(home);
    const std::string bytes = with_context("rendering the registry", [&] { return render_registry(registry); });
    fsutil::replace_file(path, bytes, "toml.tmp");
}

}  // namespace tolvo::workspace
