/*
 * Turns repos.toml into a Registry and back, and works out where a checkout lies. Loading runs in
 * stages, namely reading bytes, checking UTF-8, parsing TOML and walking the tables against a
 * strict schema, and the error context tells reading from parsing. Rendering produces text that
 * the same parser accepts. Paths stay unexpanded in the Registry; checkout_path expands them when
 * a location is needed, so the result follows the current HOME.
 */
#include "config/workspace_registry.hpp"

#include <fmt/core.h>
#include "config/toml.hpp"

#include <cstdlib>

#include "base/fsutil.hpp"
#include "config/workspace_layout.hpp"
#include "error.hpp"
#include "text.hpp"
#include "tomltext.hpp"

namespace tolvo::workspace {

namespace fs = std::filesystem;

// ---- the rules -------------------------------------------------------------------------

fs::path expand_tilde(std::string_view path) {
    if (!path.starts_with("~/")) return fs::path(std::string(path));
    const char* home = std::getenv("HOME");
    if (home == nullptr || !text::is_utf8(home)) return fs::path(std::string(path));
    // Both characters of the prefix are dropped, because a remainder that kept its slash would be
    // absolute and replace HOME in the join. With HOME=/home/u, `~/src/app` gives /home/u/src/app.
    return fs::path(home) / std::string(path.substr(2));
}

fs::path checkout_path(std::string_view root, std::string_view name, std::string_view entry_path) {
    if (!text::is_blank(entry_path)) return expand_tilde(entry_path);
    return expand_tilde(root) / std::string(name);
}

// ---- reading repos.toml ----------------------------------------------------------------

namespace {

std::string where(const toml::node& node) {
    const auto& at = node.source().begin;
    return fmt::format(" at line {}, column {}", at.line, at.column);
}

/// A value's kind and, for scalars, its text, as schema errors name it.
std::string describe(const toml::node& node) {
    switch (node.type()) {
    // The first `*` follows the node pointer, the second takes the value out of the node.
    case toml::node_type::string: return fmt::format("string {}", tomltext::basic_string(**node.as_string()));
    case toml::node_type::integer: return fmt::format("integer `{}`", **node.as_integer());
    case toml::node_type::floating_point: return fmt::format("floating point `{}`", **node.as_floating_point());
    case toml::node_type::boolean: return fmt::format("boolean `{}`", **node.as_boolean() ? "true" : "false");
    case toml::node_type::array: return "sequence";
    case toml::node_type::table: return "map";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "date-time";
    default: return "value";
    }
}

// Being noreturn, it lets callers use the converted value straight after their type check.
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
    // An empty table is valid and leaves `path` empty, meaning the checkout sits under the root.
    // Any other key is refused, so a misspelt `path` is not silently ignored.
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
        // Only syntax errors are translated here; the schema errors thrown below already carry
        // their position.
        doc = toml::parse(text);
    } catch (const toml::parse_error& e) {
        const auto& at = e.source().begin;
        throw Error(fmt::format("{} at line {}, column {}", e.description(), at.line, at.column));
    }
    // Starts from the defaults, so a file without `root` keeps the default root and one without
    // `repos` has no entries.
    Registry registry;
    for (const auto& [key, value] : doc) {
        if (key.str() == "root") {
            registry.root = string_value(value);
        } else if (key.str() == "repos") {
            const auto* repos = value.as_table();
            if (repos == nullptr) wrong_type(value, "a map");
            for (const auto& [name, entry] : *repos) {
                // TOML forbids defining a key twice and the parser rejects it, so emplace never
                // meets a name already present.
                registry.repos.emplace(std::string(name.str()), parse_entry(entry));
            }
        } else {
            throw Error(fmt::format("unknown field `{}`, expected `root` or `repos`{}", key.str(), where(value)));
        }
    }
    return registry;
}

Registry load_registry(const fs::path& home) {
    const fs::path path = registry_path(home);
    std::string bytes;
    try {
        bytes = fsutil::read_regular(path, kMaxRegistryBytes);
    } catch (IoError& e) {
        // A missing file, or a missing directory on its way, is the default registry.
        if (e.not_found()) return Registry::defaults();
        e.context(fmt::format("reading {}", path.string()));
        // The exception was caught by reference, so the bare rethrow carries the context just
        // added.
        throw;
    } catch (Error& e) {
        e.context(fmt::format("reading {}", path.string()));
        throw;
    }
    // Checked before parsing because parse_registry expects UTF-8. The error gets the reading
    // context, as the file's bytes are at fault and not its TOML.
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
    // All texts are checked before any output is built, and messages use the lossy form so that
    // they stay printable.
    check("the root", registry.root);
    for (const auto& [name, entry] : registry.repos) {
        check("a repository name", name);
        check(fmt::format("the path of `{}`", text::lossy(name)), entry.path);
    }
    // `root` has to come before the first table header; after one, TOML would make it a key of
    // that table.
    std::string out = fmt::format("root = {}\n", tomltext::basic_string(registry.root));
    if (registry.repos.empty()) {
        out += "\n[repos]\n";
        return out;
    }
    for (const auto& [name, entry] : registry.repos) {
        // A name may contain dots, so it needs key quoting: `a.b` must become [repos."a.b"].
        // Unquoted, it would read back as a repository `a` with an unknown field `b`.
        out += fmt::format("\n[repos.{}]\n", tomltext::key(name));
        // Leaving out an empty path loses nothing, since parse_entry yields an empty path when the
        // key is absent.
        if (!entry.path.empty()) out += fmt::format("path = {}\n", tomltext::basic_string(entry.path));
    }
    return out;
}

}  // namespace tolvo::workspace
