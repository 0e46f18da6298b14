/*
 * Inspects a checkout and the manifests and sources on one of its branches, and returns what it
 * finds as data or as sentences for a person. One group of functions looks at the git setup:
 * recorded branch, pre-receive hook, gc setting and branch names. A second follows Cargo path
 * dependencies that leave the checkout, through manifest_path_deps and outside_dir_reached. A
 * third finds features that keep test modules from being compiled, and reads the features a gate
 * command turns on. Manifests and sources are read from the branch, not from the working tree, and
 * parsed line by line as text.
 */
#include "git/doctor.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <map>
#include <optional>
#include <system_error>

#include "base/fsutil.hpp"
#include "error.hpp"
#include "git/gx.hpp"
#include "git/gx_config.hpp"
#include "git/gx_refs.hpp"
#include "git/hook.hpp"
#include "git/repo.hpp"
#include "git/setup.hpp"
#include "git/query.hpp"
#include "text.hpp"
#include "prompt.hpp"

namespace tolvo::git {

namespace fs = std::filesystem;

namespace {

// The directory of a tree path, as components ("a/b/c" gives a, b; "c" gives none).
std::vector<std::string> dir_components(std::string_view path) {
    std::vector<std::string> out;
    auto parts = text::split(path, '/');
    parts.pop_back();
    for (auto p : parts) out.emplace_back(p);
    return out;
}

// The directory of a tree path as text: empty at the root.
std::string dir_of(std::string_view path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

bool is_manifest(std::string_view path) { return path.ends_with("Cargo.toml"); }

// Every manifest of the tree with the path dependencies it declares.
std::vector<std::pair<std::string, std::vector<std::string>>> manifests_with_deps(const fs::path& checkout,
                                                                                  std::string_view branch) {
    // Pairs each manifest path with its raw dependency strings. They are relative to the
    // manifest's own directory, so callers need the path to resolve them. A file that cannot be
    // read from the branch is left out.
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    for (const std::string& path : list_files_at(checkout, branch, "")) {
        if (!is_manifest(path)) continue;
        std::optional<std::string> text = read_file_at(checkout, branch, path);
        if (!text) continue;
        out.emplace_back(path, manifest_path_deps(*text));
    }
    return out;
}

// A path that is no directory, a search that finds no repository and a search that throws all give
// the same false, so setup_findings can report the problem as a finding.
bool is_git_checkout(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_directory(path, ec)) return false;
    try {
        return discover(path).has_value();
    } catch (const std::exception&) {
        return false;
    }
}

// Compares whole lines, so a hook made for a branch called main2 does not pass for one called
// main.
bool has_line(std::string_view text, std::string_view wanted) {
    for (auto line : text::lines(text)) {
        if (line == wanted) return true;
    }
    return false;
}

// Returns the first problem found, or an empty string when the hook is in order; setup_findings
// relies on the empty string to add nothing. The checks run from missing to foreign to wrong
// branch, since the later ones mean something only if the earlier ones pass.
std::string hook_finding(const fs::path& hook, std::string_view branch) {
    std::string bytes;
    try {
        bytes = fsutil::read_file(hook);
    } catch (const std::exception&) {
        return fmt::format("no pre-receive hook at {} — the default branch is UNPROTECTED", hook.string());
    }
    if (!is_own_hook(bytes)) {
        return fmt::format(
            "{} was not written by tolvo — left alone, and the default branch is                      UNPROTECTED",
            hook.string());
    }
    if (!has_line(bytes, "B=" + prompt::shell_quote(branch))) {
        return fmt::format(
            "the pre-receive hook protects a different branch than `{}` —                          reinstall it",
            branch);
    }
    return {};
}

// ---- cargo features ------------------------------------------------------------------------

std::string_view strip_chars(std::string_view s, char lead, char trail) {
    while (!s.empty() && s.front() == lead) s.remove_prefix(1);
    while (!s.empty() && s.back() == trail) s.remove_suffix(1);
    return s;
}

// The features a manifest turns on by default: everything reachable from `default`.
std::set<std::string> default_features(std::string_view manifest) {
    // Works in two steps: the [features] table is read into a map, then the names reachable from
    // `default` are collected. With default = ["a"] and a = ["b", "dep:c"] the result is a and b.
    std::map<std::string, std::vector<std::string>, std::less<>> features;
    bool in_features = false;
    const auto lines = text::lines(manifest);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string_view line = text::trim(lines[i]);
        if (line.starts_with('[')) {
            // Any other table header ends the section, so keys of [dependencies] and the like are
            // not taken for features.
            in_features = line == "[features]";
            continue;
        }
        if (!in_features || line.starts_with('#')) continue;
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string key(text::trim(line.substr(0, eq)));
        std::string value(text::trim(line.substr(eq + 1)));
        // A list spread over several lines ends on the line holding its `]`; reading only its
        // first line would miss default features and report their tests as never compiled.
        if (value.starts_with('[') && value.find(']') == std::string::npos) {
            while (i + 1 < lines.size()) {
                // The shared index moves forward here, so the outer loop resumes after the list
                // and does not read its items as keys.
                std::string_view next = text::trim(lines[++i]);
                value += ' ';
                value += next;
                if (next.find(']') != std::string_view::npos) break;
            }
        }
        auto& items = features[key];
        for (auto item : text::split(strip_chars(value, '[', ']'), ',')) {
            item = strip_chars(text::trim(item), '"', '"');
            // A comment after the closing bracket of a multi-line list is no feature either.
            if (item.empty() || item.starts_with("dep:") || item.starts_with('#')) continue;
            items.emplace_back(item);
        }
    }
    // `seen` is both the result and the guard against cycles: a name enters the work list only the
    // first time it is met, so features that enable each other still terminate.
    std::set<std::string> seen;
    std::vector<std::string> todo{"default"};
    while (!todo.empty()) {
        std::string name = std::move(todo.back());
        todo.pop_back();
        auto it = features.find(name);
        // A name without an entry in the table, such as "serde/derive", stays in the result but
        // leads no further.
        if (it == features.end()) continue;
        for (const auto& next : it->second) {
            if (next != "default" && seen.insert(next).second) todo.push_back(next);
        }
    }
    return seen;
}

// The feature a `#[cfg(feature = "x")]` line names; none when it is not spelt out.
std::optional<std::string> cfg_feature(std::string_view line) {
    // Takes the first quoted string after the first '='. A line lacking the sign or either quote
    // gives none, and the caller skips it.
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::size_t open = line.find('"', eq + 1);
    if (open == std::string_view::npos) return std::nullopt;
    std::size_t close = line.find('"', open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    return std::string(line.substr(open + 1, close - open - 1));
}

// True when the inline module starting after line `attr` holds `#[cfg(test)]` between its
// first `{` and the line where its braces balance again.
bool inline_module_holds_tests(const std::vector<std::string_view>& lines, std::size_t attr) {
    long depth = 0;
    // Until the first '{' the depth is zero as well, so without this flag an attribute line
    // between the cfg and the module would end the scan at once.
    bool opened = false;
    for (std::size_t i = attr + 1; i < lines.size(); ++i) {
        for (char c : lines[i]) {
            if (c == '{') {
                ++depth;
                opened = true;
            } else if (c == '}' && depth > 0) {
                --depth;
            }
        }
        // The marker is looked for before the balance test, so one on the line that closes the
        // module still counts.
        if (opened && lines[i].find("#[cfg(test)]") != std::string_view::npos) return true;
        if (opened && depth == 0) return false;
    }
    return false;
}

// Climbs from the file's directory to the root and stops at the first directory that has a
// manifest: "a/src/x.rs" tries "a/src", then "a", then the root. An empty result means either the
// root crate or no crate at all, so the caller still has to look it up in the map.
std::string nearest_crate(const std::map<std::string, std::set<std::string>>& crates, std::string_view file) {
    std::string dir = dir_of(file);
    for (;;) {
        if (crates.contains(dir)) return dir;
        if (dir.empty()) return {};
        dir = dir_of(dir);
    }
}

}  // namespace

// Collects findings in a fixed order and goes on after each one, so a person sees them together.
// The exception is a path that is no git repository, where the other checks would have nothing to
// examine.
std::vector<std::string> setup_findings(const fs::path& checkout) {
    std::vector<std::string> out;
    if (!is_git_checkout(checkout)) {
        out.push_back(fmt::format("{} is not a git repository", checkout.string()));
        return out;
    }
    const std::string branch = default_branch(checkout);
    DoctorProbe probe;
    try {
        probe = blocking([&] { return doctor_probe(checkout); });
    } catch (const std::exception&) {
        // A failed probe is treated as if nothing were configured, so the findings for an unset
        // branch and for gc then appear while the hook check still runs.
        probe = DoctorProbe{};
    }
    if (text::trim(probe.default_branch).empty()) {
        out.push_back(
            fmt::format("tolvo.defaultBranch is unset — `{}` was discovered, not recorded;              `git -C {} "
                        "config --local tolvo.defaultBranch {}` to pin it",
                        branch, checkout.string(), branch));
    }
    try {
        std::string finding = hook_finding(hooks_dir(checkout) / "pre-receive", branch);
        if (!finding.empty()) out.push_back(std::move(finding));
    } catch (const std::exception& e) {
        // Locating the hooks directory can throw, which is a different problem from a missing
        // hook; it becomes a finding of its own, and the remaining checks still run.
        out.push_back(fmt::format("cannot locate the hooks dir: {}", to_error(e).message()));
    }
    if (text::trim(probe.autogc) != "false") {
        out.emplace_back("receive.autogc is not false — a run's push can start a gc inside this checkout");
    }
    if (probe.has_tolvo_dir_branches) {
        out.emplace_back(
            "branches exist under `tolvo/` — they make the `tolvo` run branch impossible              (git's "
            "directory/file ref conflict), so every push will fail");
    }
    return out;
}

std::vector<std::string> undeclared_siblings(const fs::path& checkout, std::string_view branch, std::string_view repo,
                                             const std::set<std::string>& declared) {
    // The set merges a sibling reached from several manifests into one entry and gives the result
    // a sorted order.
    std::set<std::string> reached;
    for (const auto& [manifest, deps] : manifests_with_deps(checkout, branch)) {
        const std::vector<std::string> dir = dir_components(manifest);
        for (const auto& dep : deps) {
            if (auto name = outside_dir_reached(dir, dep)) reached.insert(*name);
        }
    }
    fs::path own = checkout;
    // A path with a trailing slash has an empty file name: "/w/app/" has to become "/w/app" before
    // its last part, "app", can be read.
    if (own.filename().empty() && own.has_parent_path()) own = own.parent_path();
    const std::string own_dir = own.filename().empty() ? std::string(repo) : own.filename().string();
    std::vector<std::string> out;
    for (const auto& name : reached) {
        // A dependency may climb out and come back in through the checkout's own directory, which
        // is no sibling. Both the repository name and the directory name are compared because they
        // can differ.
        if (name == repo || name == own_dir || declared.contains(name)) continue;
        out.push_back(name);
    }
    return out;
}

std::vector<PathDep> missing_sibling_manifests(const fs::path& checkout, std::string_view branch) {
    std::vector<PathDep> out;
    for (const auto& [manifest, deps] : manifests_with_deps(checkout, branch)) {
        const std::vector<std::string> dir = dir_components(manifest);
        for (const auto& dep : deps) {
            // Dependencies that stay inside the checkout are skipped; only those that leave it are
            // looked up on disk.
            if (!outside_dir_reached(dir, dep)) continue;
            fs::path at = checkout;
            for (const auto& c : dir) at /= c;
            // Joins checkout, manifest directory and dependency, then resolves the dots as text.
            // For checkout /w/app, manifest c/Cargo.toml and dependency "../../lib" the result is
            // /w/lib. Symbolic links are not followed in this step.
            at = (at / dep).lexically_normal();
            std::error_code ec;
            // The error code form keeps an unreadable directory from throwing; such a dependency
            // is listed as missing.
            if (fs::is_regular_file(at / "Cargo.toml", ec)) continue;
            out.push_back(PathDep{manifest, dep, at});
        }
    }
    std::sort(out.begin(), out.end());
    // unique removes only neighbouring duplicates, so the sort has to come first. Duplicates arise
    // when one manifest names the same path more than once.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Runs in two passes. The first loads the sources and manifests, because a module declared in one
// file may have its tests in a file listed later; the second looks for feature attributes in front
// of a module and keeps those features whose module holds tests and which the crate does not
// enable by default.
std::vector<std::string> features_hiding_tests(const fs::path& checkout, std::string_view branch) {
    const std::vector<std::string> files = list_files_at(checkout, branch, "");
    std::map<std::string, std::string> sources;
    std::set<std::string> test_holding;
    std::map<std::string, std::set<std::string>> crates;
    for (const std::string& path : files) {
        if (path.ends_with(".rs")) {
            std::optional<std::string> text = read_file_at(checkout, branch, path);
            if (!text) continue;
            if (text->find("#[cfg(test)]") != std::string::npos) test_holding.insert(path);
            sources.emplace(path, std::move(*text));
        } else if (is_manifest(path)) {
            if (std::optional<std::string> text = read_file_at(checkout, branch, path)) {
                crates[dir_of(path)] = default_features(*text);
            }
        }
    }
    std::set<std::string> kept;
    for (const auto& [path, source] : sources) {
        const auto lines = text::lines(source);
        const std::string dir = dir_of(path);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (!text::trim(lines[i]).starts_with("#[cfg(feature")) continue;
            std::optional<std::string> feature = cfg_feature(lines[i]);
            if (!feature) continue;
            std::size_t item = i + 1;
            // Further attributes, comments and blank lines may stand between the cfg line and the
            // item it applies to, so they are stepped over.
            while (item < lines.size()) {
                std::string_view t = text::trim(lines[item]);
                if (!t.empty() && !t.starts_with("#[") && !t.starts_with("//")) break;
                ++item;
            }
            // The attribute was followed by nothing but such lines up to the end of the file, so
            // there is no item to look at.
            if (item >= lines.size()) continue;
            std::string_view decl = text::trim(lines[item]);
            if (decl.starts_with("pub mod ")) {
                decl.remove_prefix(8);
            } else if (decl.starts_with("mod ")) {
                decl.remove_prefix(4);
            } else {
                // An attribute on a function, a use or another item hides no module and is
                // ignored.
                continue;
            }
            const std::string module(text::trim(decl.substr(0, decl.find_first_of("{; "))));
            // For `mod a;` in src/lib.rs the base is src/a, so the tests may be in src/a.rs or
            // src/a/mod.rs. At the root of the tree no slash is added, which keeps the result
            // comparable with the listed paths.
            const std::string base = dir.empty() ? module : dir + "/" + module;
            const bool holds = (lines[item].find('{') != std::string_view::npos &&
                                inline_module_holds_tests(lines, i)) ||
                               test_holding.contains(base + ".rs") || test_holding.contains(base + "/mod.rs");
            if (!holds) continue;
            auto crate = crates.find(nearest_crate(crates, path));
            // A feature that is on by default is compiled without being asked for, so it hides
            // nothing. A file with no crate above it has no defaults, and its feature is kept.
            if (crate != crates.end() && crate->second.contains(*feature)) continue;
            kept.insert(*feature);
        }
    }
    return {kept.begin(), kept.end()};
}

// Recognises the spellings --features=a,b and --features a,b and -F a, and gathers the names from
// all occurrences in the command.
GateFeatures gate_features(std::string_view gate) {
    GateFeatures out;
    if (gate.find("--all-features") != std::string_view::npos) {
        out.all = true;
        // With every feature on, single names add nothing, so `named` stays empty and callers have
        // to look at `all` first.
        return out;
    }
    const std::vector<std::string_view> words = text::words(gate);
    auto add = [&](std::string_view value) {
        for (auto f : text::split(value, ',')) {
            f = text::trim(f);
            if (!f.empty()) out.named.emplace(f);
        }
    };
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i].starts_with("--features=")) {
            // The prefix "--features=" is 11 characters long, so the list begins right after the
            // equals sign.
            add(words[i].substr(11));
        } else if ((words[i] == "--features" || words[i] == "-F") && i + 1 < words.size()) {
            add(words[i + 1]);
        }
    }
    return out;
}

// Returns each quoted value assigned to `path`, whatever table it is in, so a [lib] entry like
// path = "src/lib.rs" is included. The callers above drop such values through outside_dir_reached.
std::vector<std::string> manifest_path_deps(std::string_view manifest) {
    std::vector<std::string> out;
    for (std::string_view line : text::split(manifest, '\n')) {
        bool quoted = false;
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (line[i] == '"') quoted = !quoted;
            // A '#' inside quotes belongs to a value; only one outside them starts a comment and
            // cuts the line. The quote state starts afresh on each line.
            if (line[i] == '#' && !quoted) {
                line = line.substr(0, i);
                break;
            }
        }
        // The search goes on after each hit, so a line with several path entries yields them all.
        // A hit not followed by '=' and a quoted value is passed over.
        for (auto at = line.find("path"); at != std::string_view::npos; at = line.find("path", at + 1)) {
            std::string_view rest = text::trim_start(line.substr(at + 4));
            if (!rest.starts_with('=')) continue;
            rest = text::trim_start(rest.substr(1));
            if (!rest.starts_with('"')) continue;
            const auto close = rest.find('"', 1);
            if (close == std::string_view::npos) continue;
            out.emplace_back(rest.substr(1, close - 1));
        }
    }
    return out;
}

// Walks the path piece by piece from the given directory and returns the first name entered after
// climbing above the root. From ["a"], "../../lib/x" removes a, climbs once and returns "lib";
// "../b" only swaps a for b and returns none.
std::optional<std::string> outside_dir_reached(const std::vector<std::string>& components, std::string_view rel) {
    std::vector<std::string> held = components;
    unsigned above = 0;
    for (const std::string_view piece : text::split(rel, '/')) {
        // Empty pieces from doubled or trailing slashes and "." do not move, so they must not be
        // taken for a directory name.
        if (piece.empty() || piece == ".") continue;
        if (piece == "..") {
            if (!held.empty()) {
                held.pop_back();
            } else {
                ++above;
            }
            continue;
        }
        if (above > 0 && held.empty()) return std::string(piece);
        held.emplace_back(piece);
    }
    // A path that ends while still climbing, like "../..", names no directory outside and also
    // gives none.
    return std::nullopt;
}

// An unset key becomes an empty string, which setup_findings reads as not configured. Errors from
// opening the repository are passed on, and that function catches them.
DoctorProbe doctor_probe(const fs::path& path) {
    return blocking([&] {
        Repository repo = open(path);
        DoctorProbe probe;
        probe.default_branch = gx::config_get(repo.get(), "tolvo.defaultBranch").value_or("");
        probe.autogc = gx::config_get(repo.get(), "receive.autogc").value_or("");
        // The trailing slash keeps a branch named just `tolvo` from counting; only branches below
        // it do.
        probe.has_tolvo_dir_branches = !gx::list_refs(repo.get(), {"refs/heads/tolvo/"}).empty();
        return probe;
    });
}

}  // namespace tolvo::git
