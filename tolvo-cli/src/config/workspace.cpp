#include "config/workspace.hpp"

#include <fmt/core.h>

#include "base/fsutil.hpp"
#include "config/workspace_layout.hpp"
#include "error.hpp"
#include "git/hook.hpp"
#include "git/setup.hpp"
#include "git/url.hpp"
#include "text.hpp"

namespace tolvo::workspace {

namespace fs = std::filesystem;

namespace {

void create_dirs(const fs::path& dir) {
    with_context(fmt::format("creating {}", dir.string()), [&] { fsutil::create_dirs(dir); });
}

std::string choose_default_branch(const fs::path& checkout, const std::optional<std::string>& from,
                                  const std::string& asked) {
    std::string trimmed(text::trim(asked));
    if (!trimmed.empty() && trimmed != "main") return trimmed;
    if (from) {
        try {
            if (auto announced = git::remote_default_branch(checkout, *from)) {
                if (!announced->empty()) return *announced;
            }
        } catch (const Error&) {
            // The source could not be asked; the checkout's own branches decide.
        }
    }
    return git::detect_default_branch(checkout);
}

// A relative path names the directory it reaches from here, now. Kept as typed it would
// name another directory for every later command started elsewhere (the daemon among
// them), and that one may be somebody else's repository. `~/` paths stay as typed.
std::string anchored(const std::string& entry_path) {
    if (entry_path.empty() || entry_path.starts_with("~/") || fs::path(entry_path).is_absolute()) {
        return entry_path;
    }
    std::error_code ec;
    fs::path abs = fs::absolute(entry_path, ec).lexically_normal();
    if (ec) return entry_path;
    if (abs.filename().empty() && abs.has_relative_path()) abs = abs.parent_path();
    return abs.string();
}

}  // namespace

fs::path new_checkout_path(const Workspace& ws, std::string_view name, const std::optional<std::string>& path) {
    return checkout_path(ws.registry.root, name, anchored(path ? std::string(text::trim(*path)) : std::string()));
}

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
        return git::is_checkout(checkout(name));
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

bool is_checkout(const fs::path& path) { return git::is_checkout(path); }

fs::path add(Workspace& ws, const std::string& name, const std::optional<std::string>& from,
             const std::optional<std::string>& remote, const std::string& default_branch,
             const std::optional<std::string>& path) {
    if (!is_usable_name(name)) {
        throw Error(
            fmt::format("`{}` is not a usable repository name (letters, digits, - _ . only, no leading dot, ≤64 chars)",
                        name));
    }
    if (ws.registry.repos.contains(name)) {
        throw Error(fmt::format("`{}` is already registered at {}", name, ws.checkout(name).string()));
    }
    const std::string entry_path = anchored(path ? std::string(text::trim(*path)) : std::string());
    const fs::path checkout = checkout_path(ws.registry.root, name, entry_path);

    // Only a repository rooted exactly here is adopted: settings and a hook must never land
    // in some enclosing repository the path merely lies inside.
    if (!git::is_repository_root(checkout)) {
        if (from) {
            fs::path parent = checkout.parent_path();
            if (parent.empty()) throw Error("the repository path has no parent");
            create_dirs(parent);
            with_context(fmt::format("cloning {} into {}", git::redact_url(*from), checkout.string()),
                         [&] { git::clone(*from, checkout); });
        } else {
            // Nor is a new repository started inside another one's work tree: that folder's
            // files belong to the enclosing project, and `forget` would leave the nested
            // repository behind in it.
            if (std::optional<fs::path> top = git::enclosing_repository(checkout)) {
                throw Error(
                    fmt::format("{} lies inside the git repository at {} — register that repository "
                                "(`--path {}`) or choose a folder outside it",
                                checkout.string(), top->string(), top->string()));
            }
            create_dirs(checkout);
            with_context(fmt::format("initialising {}", checkout.string()),
                         [&] { git::init_repo(checkout, default_branch); });
        }
    }

    if (remote && !text::is_blank(*remote)) {
        std::string url(text::trim(*remote));
        with_context(fmt::format("pointing {} at {}", checkout.string(), git::redact_url(url)),
                     [&] { git::ensure_origin(checkout, url); });
    }

    for (auto [key, value] : {std::pair{"receive.autogc", "false"}, std::pair{"receive.denyCurrentBranch", "refuse"}}) {
        try {
            git::set_config(checkout, key, value);
        } catch (const Error&) {
            // Registration goes on without it; the doctor reports a missing setting.
        }
    }

    if (git::has_branches_under(checkout, "tolvo/")) {
        throw Error(fmt::format(
            "{} has branches under `tolvo/`, which collide with the `tolvo` branch this tool pushes (git refuses "
            "refs/heads/tolvo and refs/heads/tolvo/x together). Rename them first.",
            checkout.string()));
    }

    std::string branch = choose_default_branch(checkout, from, default_branch);
    git::record_default_branch(checkout, branch);
    git::install_pre_receive_hook(checkout, branch);

    // The registry read at start may be stale: another `add` may have saved since.
    ws.update_registry([&](Registry& registry) {
        if (registry.repos.contains(name)) {
            throw Error(fmt::format("`{}` is already registered at {}", name,
                                    checkout_path(registry.root, name, registry.repos.at(name).path).string()));
        }
        registry.repos[name] = RepoEntry{entry_path};
    });
    return checkout;
}

void Workspace::update_registry(const std::function<void(Registry&)>& change) {
    const fs::path path = registry_path(home);
    std::error_code ec;
    fs::create_directories(home, ec);  // the lock file lives beside repos.toml
    const fsutil::Lock guard = fsutil::Lock::file(path);
    Registry fresh = load_registry(home);
    change(fresh);
    registry = std::move(fresh);
    save_registry();
}

}  // namespace tolvo::workspace
