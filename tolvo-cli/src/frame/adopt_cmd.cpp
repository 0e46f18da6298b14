#include "frame/adopt_cmd.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <iostream>
#include <system_error>

#include "base/fsutil.hpp"
#include "config/workspace.hpp"
#include "config/workspace_layout.hpp"
#include "error.hpp"
#include "frame/add_cmd.hpp"
#include "git/hook.hpp"
#include "git/setup.hpp"
#include "git/query.hpp"
#include "base/pidfile.hpp"
#include "queue/daemon.hpp"
#include "text.hpp"

namespace tolvo::adopt {

namespace fs = std::filesystem;

namespace {

void refuse_live_holders(const fs::path& home) {
    const daemon::RunningPid d = daemon::running_pid(home);
    if (d.running) {
        throw Error(
            fmt::format("the daemon is running (pid {}) — stop it before adopting, or a tick will run against a "
                        "half-migrated workspace",
                        d.pid ? std::to_string(*d.pid) : std::string("?")));
    }
    const fs::path locks = workspace::locks_dir(home);
    std::error_code ec;
    if (!fs::is_directory(locks, ec)) return;
    fs::directory_iterator it(locks, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        bool held = false;
        try {
            held = pidfile::holder(it->path()).held;
        } catch (const Error&) {
            continue;  // no lock file a run could hold
        }
        if (held) throw Error(fmt::format("a run is in flight ({}) — wait for it to finish", it->path().string()));
    }
}

// The names of the bare origins, sorted: every entry whose name is valid UTF-8 and ends with
// ".git", the part before it.
std::vector<std::string> origin_names(const fs::path& repos) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(repos, ec);
    auto fail = [&] {
        Error e = IoError(ec.value());
        e.context(fmt::format("reading {}", repos.string()));
        return e;
    };
    if (ec) throw fail();
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) throw fail();
        std::string file = it->path().filename().string();
        if (!text::is_utf8(file) || !file.ends_with(".git")) continue;
        names.push_back(file.substr(0, file.size() - 4));
    }
    if (ec) throw fail();
    std::sort(names.begin(), names.end());
    return names;
}

// Copies into `checkout` every branch of `origin` it lacks; returns how many were (or, in a
// dry run, would be) copied. A branch that cannot be copied is reported and skipped.
std::size_t rescue_branches(const std::string& name, const fs::path& origin, const fs::path& checkout, bool dry_run,
                            std::ostream& out) {
    std::size_t rescued = 0;
    for (const std::string& branch : git::local_branches(origin)) {
        if (!git::rev_parse(checkout, "refs/heads/" + branch).empty()) continue;
        if (dry_run) {
            ++rescued;
            continue;
        }
        try {
            git::copy_branch(origin, checkout, branch);
            ++rescued;
        } catch (const std::exception& e) {
            out << fmt::format("{}: could not rescue {}: {}\n", name, branch, to_error(e).message());
        }
    }
    return rescued;
}

// Entries on the root keep their checkout when the root changes: each gets the path it has now.
void pin_moving_entries(workspace::Registry& reg, const std::string& new_root) {
    for (auto& [name, entry] : reg.repos) {
        if (!text::is_blank(entry.path)) continue;
        fs::path before = workspace::checkout_path(reg.root, name, "");
        fs::path after = workspace::checkout_path(new_root, name, "");
        if (before.lexically_normal() != after.lexically_normal()) entry.path = (fs::path(reg.root) / name).string();
    }
    reg.root = new_root;
}

void write_registry(workspace::Workspace& ws, const workspace::Registry& reg) {
    const fs::path path = workspace::registry_path(ws.home);
    // The new registry was planned from the one read at start; writing it over a change made
    // since (a concurrent `add`) would drop that change while this reported success.
    const fsutil::Lock guard = fsutil::Lock::file(path);
    std::optional<workspace::Registry> now;
    try {
        now = workspace::load_registry(ws.home);
    } catch (const Error&) {
        // An unreadable file is kept as repos.toml.bak below, as before.
    }
    if (now && *now != ws.registry)
        throw Error(fmt::format("{} changed while adopting — nothing written; re-run `tolvo adopt`", path.string()));
    std::error_code ec;
    if (fs::exists(path, ec)) {
        fs::path bak = path;
        bak += ".bak";
        std::string old = with_context(fmt::format("reading {}", path.string()),
                                       [&] { return fsutil::read_regular(path, workspace::kMaxRegistryBytes); });
        fsutil::replace_file(bak, old, "bak.tmp");
    }
    ws.registry = reg;
    ws.save_registry();
}

}  // namespace

void run(workspace::Workspace& ws, std::string_view root, bool dry_run, std::ostream& out, clock::Timestamp now) {
    const fs::path repos = ws.home / "repos";
    std::error_code ec;
    if (!fs::is_directory(repos, ec)) {
        out << fmt::format("nothing to adopt — {} does not exist\n", repos.string());
        return;
    }
    if (!dry_run) refuse_live_holders(ws.home);

    const std::vector<std::string> names = origin_names(repos);
    if (names.empty()) {
        out << fmt::format("nothing to adopt — no bare origins in {}\n", repos.string());
        return;
    }

    workspace::Registry next = ws.registry;
    pin_moving_entries(next, std::string(root));
    const fs::path expanded_root = workspace::expand_tilde(root);
    std::size_t attention = 0;

    for (const std::string& name : names) {
        // The registry is keyed by these names, and the checkout path is built from them.
        if (!workspace::is_usable_name(name)) {
            out << fmt::format(
                "{}: SKIPPED — not a usable repository name (letters, digits, - _ . only, no leading dot, ≤64 "
                "chars)\n",
                name);
            ++attention;
            continue;
        }
        const bool registered = ws.registry.repos.contains(name);
        const fs::path checkout = registered ? ws.checkout(name) : expanded_root / name;
        // Only a repository rooted exactly there: a plain directory that merely lies inside
        // some other repository must not have branches, settings and a hook written into that one.
        if (!git::is_repository_root(checkout)) {
            out << fmt::format("{}: SKIPPED — no checkout at {}\n", name, checkout.string());
            ++attention;
            continue;
        }
        const fs::path origin = repos / (name + ".git");
        const std::size_t rescued = rescue_branches(name, origin, checkout, dry_run, out);
        const std::string branch = git::default_branch(checkout);

        std::vector<std::string> notes{fmt::format("default {}", branch)};
        if (rescued >= 1) notes.push_back(fmt::format("rescued {} branch(es) the checkout did not have", rescued));
        if (!dry_run) {
            git::record_default_branch(checkout, branch);
            try {
                git::set_origin_head(checkout, branch);
            } catch (const std::exception&) {
            }
            for (auto [key, value] :
                 {std::pair{"receive.autogc", "false"}, std::pair{"receive.denyCurrentBranch", "refuse"}}) {
                try {
                    git::set_config(checkout, key, value);
                } catch (const std::exception&) {
                    // The doctor reports a missing receive setting.
                }
            }
            git::HookInstall hook = git::install_pre_receive_hook(checkout, branch);
            if (hook.installed) {
                notes.emplace_back("protected");
            } else {
                notes.push_back(fmt::format("NOT protected — {}; {}", hook.message, hook.hint));
                ++attention;
            }
        }
        out << fmt::format("{}: {} ({})\n", name, checkout.string(), text::join(notes, ", "));
        if (!registered) next.repos[name] = workspace::RepoEntry{};
    }

    const fs::path registry = workspace::registry_path(ws.home);
    if (dry_run) {
        out << fmt::format("\n--dry-run: would write {}\n\n", registry.string());
        out << workspace::render_registry(next);
        return;
    }
    write_registry(ws, next);
    out << fmt::format("\nwrote {}\n", registry.string());

    const fs::path retired = ws.home / fmt::format("repos.retired-{}Z", clock::format_utc(now, "%Y-%m-%dT%H%M%S"));
    // rename(2) would silently replace an empty directory of that name.
    if (fs::exists(fs::symlink_status(retired, ec))) ec = std::make_error_code(std::errc::file_exists);
    else fs::rename(repos, retired, ec);
    if (ec) {
        Error e = IoError(ec.value());
        e.context(fmt::format("renaming {} out of the way", repos.string()));
        throw e;
    }
    out << fmt::format("moved the old bare origins to {}\n", retired.string());
    out << "check `tolvo status`, then remove that directory yourself when you are happy\n";
    if (attention >= 1) out << fmt::format("\n⚠ {} repositor(ies) need attention — see above\n", attention);
}

}  // namespace tolvo::adopt

namespace tolvo::frame {

void cmd_adopt(Workspace& ws, const cli::AdoptArgs& args, Console io) {
    adopt::run(ws, args.root, args.dry_run, io.out);
    io.out.flush();
}

}  // namespace tolvo::frame
