/*
 * Registers a repository and prints the results of the add and list commands. Registration
 * validates the name, settles the checkout path, then adopts, clones or initialises a repository
 * there, configures it and finally saves the registry. That order matters: each step works on the
 * repository left by the one before, and the name is recorded only once the required steps have
 * succeeded. The commands write to stdout, with credentials in remote URLs left to
 * git::redact_url.
 */
#include "frame/add.hpp"

#include <fmt/core.h>

#include <cstdio>
#include <system_error>

#include "error.hpp"
#include "git/gx.hpp"
#include "frame/handlers.hpp"
#include "config/operator.hpp"
#include "config/remote.hpp"
#include "text.hpp"
#include "config/workspace.hpp"

namespace tolvo::workspace {

namespace fs = std::filesystem;

namespace {

void create_dirs(const fs::path& dir) {
    std::error_code ec;
    // A directory that already exists is no error here, so callers need not test for it first.
    fs::create_directories(dir, ec);
    if (ec) {
        Error e(ec.message());
        e.context(fmt::format("creating {}", dir.string()));
        throw e;
    }
}

// True when a local branch name begins with "tolvo/"; a checkout that cannot be read has none.
bool has_tolvo_dir_branch(const fs::path& checkout) {
    try {
        return git::gx::blocking([&] {
            git::Repository repo = git::open(checkout);
            // The trailing slash matters: a branch named plain `tolvo` is allowed, `tolvo/x` is
            // not.
            return !git::gx::list_refs(repo.get(), {"refs/heads/tolvo/"}).empty();
        });
    } catch (const Error&) {
        return false;
    }
}

std::string choose_default_branch(const fs::path& checkout, const std::optional<std::string>& from,
                                  const std::string& asked) {
    std::string trimmed(text::trim(asked));
    // `main` counts as no preference, so the repository may decide. Asked for `dev`, the result is
    // `dev`; asked for `main` with a source announcing `master`, it is `master`; without a source,
    // detection on the checkout decides.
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
    // Normalising can leave a trailing slash, whose parent_path would be the directory itself and
    // not the one above. From /home/u, `.` becomes /home/u/ and is cut to /home/u; the file system
    // root has no relative part and stays whole.
    if (abs.filename().empty() && abs.has_relative_path()) abs = abs.parent_path();
    return abs.string();
}

}  // namespace

bool is_repository_root(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_directory(path, ec)) return false;
    try {
        git::Repository repo = git::open(path);
        fs::path root = git::is_bare(repo.get()) ? git::git_dir(repo.get()) : *git::workdir(repo.get());
        // Both sides are canonicalised so that symbolic links or `..` in either spelling do not
        // hide a match. If opening finds an enclosing repository, its root differs from `path` and
        // the answer is false.
        fs::path a = fs::canonical(root, ec);
        if (ec) return false;
        fs::path b = fs::canonical(path, ec);
        if (ec) return false;
        return a == b;
    } catch (const Error&) {
        return false;
    }
}

fs::path add(Workspace& ws, const std::string& name, const std::optional<std::string>& from,
             const std::optional<std::string>& remote, const std::string& default_branch,
             const std::optional<std::string>& path) {
    if (!is_usable_name(name)) {
        throw Error(fmt::format(
            "`{}` is not a usable repository name (letters, digits, - _ . only, no leading dot, ≤64 chars)", name));
    }
    // The lookup compares exact bytes, so `App` and `app` are two repositories. ws.checkout cannot
    // fail for lack of the name here, as it was just found.
    if (ws.registry.repos.contains(name)) {
        throw Error(fmt::format("`{}` is already registered at {}", name, ws.checkout(name).string()));
    }
    // A missing and a blank `path` both end up empty, which checkout_path resolves to the name
    // under the registry root.
    std::string entry_path = path ? std::string(text::trim(*path)) : std::string();
    entry_path = anchored(entry_path);
    fs::path checkout = checkout_path(ws.registry.root, name, entry_path);

    // Only a repository rooted exactly here is adopted: settings and a hook must never land
    // in some enclosing repository the path merely lies inside.
    if (!is_repository_root(checkout)) {
        // An adopted repository skips this block even when `from` is given; `from` is then used
        // only to ask for the default branch.
        if (from) {
            fs::path parent = checkout.parent_path();
            if (parent.empty()) throw Error("the repository path has no parent");
            // Cloning gets just the parent directory and leaves the checkout itself to git::clone,
            // whereas initialising needs the checkout directory to exist.
            create_dirs(parent);
            with_context(fmt::format("cloning {} into {}", git::redact_url(*from), checkout.string()),
                         [&] { git::clone(*from, checkout); });
        } else {
            create_dirs(checkout);
            with_context(fmt::format("initialising {}", checkout.string()),
                         [&] { git::init_repo(checkout, default_branch); });
        }
    }

    // Without a usable `remote`, origin is left as the steps above made or found it.
    if (remote && !text::is_blank(*remote)) {
        std::string url(text::trim(*remote));
        with_context(fmt::format("pointing {} at {}", checkout.string(), git::redact_url(url)),
                     [&] { git::ensure_origin(checkout, url); });
    }

    // The first setting stops git from starting garbage collection after receiving a push; the
    // second makes it refuse a push to the branch checked out in a work tree.
    for (auto [key, value] : {std::pair{"receive.autogc", "false"}, std::pair{"receive.denyCurrentBranch", "refuse"}}) {
        try {
            git::set_config(checkout, key, value);
        } catch (const Error&) {
            // Registration goes on without it; the doctor reports a missing setting.
        }
    }

    // Runs once a repository surely exists, so cloned branches are covered too, and before the
    // hook and registry are written, so a refused repository stays unregistered.
    if (has_tolvo_dir_branch(checkout)) {
        throw Error(fmt::format(
            "{} has branches under `tolvo/`, which collide with the `tolvo` branch this tool pushes (git refuses "
            "refs/heads/tolvo and refs/heads/tolvo/x together). Rename them first.",
            checkout.string()));
    }

    std::string branch = choose_default_branch(checkout, from, default_branch);
    // The recorded branch and the hook must be given the same name, hence the single choice above.
    git::record_default_branch(checkout, branch);
    git::install_pre_receive_hook(checkout, branch);

    // Stores the entry path and not the resolved checkout: a `~/` path stays portable, and an
    // empty one keeps following the registry root.
    ws.registry.repos[name] = RepoEntry{entry_path};
    ws.save_registry();
    return checkout;
}

}  // namespace tolvo::workspace

namespace tolvo::main {

void cmd_add(Workspace& ws, const cli::AddArgs& args) {
    std::filesystem::path checkout =
        workspace::add(ws, args.name, args.from, args.remote, args.default_branch, args.path);
    std::fputs(fmt::format("added {} → {}\n", args.name, checkout.string()).c_str(), stdout);
    std::fputs(fmt::format("default branch: {}\n", git::default_branch(checkout)).c_str(), stdout);
    // Branch and origin are read back from the checkout, so the output shows what git holds and
    // not what the arguments asked for.
    if (std::optional<std::string> url = git::origin_url(checkout)) {
        std::fputs(fmt::format("remote: {} ({})\n", git::redact_url(*url),
                               remote::forge_word(remote::detect_forge(*url)))
                       .c_str(),
                   stdout);
    } else {
        std::fputs(
            "remote: none — the work stays in the local checkout (`tolvo config <repo> --remote <url>` to push "
            "somewhere)\n",
            stdout);
    }
}

void cmd_list(Workspace& ws, const cli::ListArgs&) {
    std::vector<std::string> names = ws.names();
    if (names.empty()) {
        std::fputs("no repositories yet — add one with `tolvo add <name> --from <path-or-url>`\n", stdout);
        return;
    }
    std::optional<Operator> op;
    try {
        op = operator_::load(ws.home);
    } catch (const Error&) {
        // The listing works without the configuration: remotes then come from the checkouts.
    }
    // Null when the configuration could not be loaded; the remote helpers below take it in that
    // form.
    const Operator* cfg = op ? &*op : nullptr;
    std::size_t width = 0;
    // A first pass finds the widest name so that the remotes line up: with `api` and `website` the
    // width is 7, and `api` gets four spaces of padding before the two-space gap.
    for (const std::string& n : names) width = std::max(width, text::width(n));
    for (const std::string& n : names) {
        std::string line = text::pad_right(n, width) + "  ";
        if (std::optional<std::string> url = remote::remote_url(ws, n, cfg)) {
            remote::Forge forge = remote::forge_of(cfg, n, *url);
            line += git::redact_url(*url);
            if (forge == remote::Forge::Github || forge == remote::Forge::Gitlab) {
                line += fmt::format("  ({})", remote::forge_word(forge));
            }
        } else {
            line += "(no remote)";
        }
        line += '\n';
        std::fputs(line.c_str(), stdout);
        // Flushed per line so that finished rows appear while a later remote is still being looked
        // up.
        std::fflush(stdout);
    }
}

}  // namespace tolvo::main
