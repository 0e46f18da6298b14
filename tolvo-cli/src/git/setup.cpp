// The facade operations that set a repository up and read its settings: revisions and ref
// moves by path, the default branch and its memo, configuration writes, origin, hooks and
// common directories, the doctor's probe and branch copies. Each opens its repository by
// discovery and runs as one blocking step.
#include "git/setup.hpp"

#include <fmt/core.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>

#include "git/gx.hpp"
#include "git/gx_config.hpp"
#include "git/gx_config_write.hpp"
#include "git/gx_objects.hpp"
#include "git/gx_refs.hpp"
#include "git/repo.hpp"
#include "git/net.hpp"
#include "text.hpp"

namespace tolvo::git {

namespace fs = std::filesystem;

namespace {

// Folds unset, empty and whitespace-only values into "none", so callers can fall through to their
// next source with a single test.
std::optional<std::string> trimmed_nonempty(const std::optional<std::string>& v) {
    if (!v) return std::nullopt;
    std::string t(text::trim(*v));
    if (t.empty()) return std::nullopt;
    return t;
}

// The memo of default branches for the life of the process, keyed by the path as given.
struct BranchMemo {
    // Guards `branches`. default_branch holds it for the lookup and again for the store, but not
    // while it detects.
    std::mutex lock;
    std::map<fs::path, std::string> branches;
};

// The memo's key: the path's components, so "a//b" and "a/b/" are the entry of "a/b" while a
// relative and an absolute spelling of one repository stay two entries.
fs::path memo_key(const fs::path& path) {
    // Iterating "a/b/" yields a, b and an empty last part, which is skipped; "a/./b" loses its
    // inner dot. A leading "." is kept, so "./a" and "a" are separate entries, and the path "."
    // does not become an empty key. ".." also stays, because dropping it without looking at the
    // disk could name another directory when a symlink is involved.
    fs::path key;
    bool first = true;
    for (const fs::path& part : path) {
        bool skip = part.empty() || (part == "." && !first);
        if (!skip) key /= part;
        first = false;
    }
    return key;
}

// A function-local static is built on first use, and the language makes that construction
// thread-safe, so the first callers may race here.
BranchMemo& memo() {
    static BranchMemo m;
    return m;
}

// HOME wins over USERPROFILE; with neither set the result is an empty path.
fs::path home_base() {
    for (const char* var : {"HOME", "USERPROFILE"}) {
        if (const char* v = std::getenv(var)) return fs::path(v);
    }
    return {};
}

// Resolves core.hooksPath in three ways: unset or empty means "hooks" in the common directory, a
// leading "~/" is replaced by the home directory, and anything else is taken as a path. With
// HOME=/home/u, "~/h" becomes /home/u/h. It runs without its own blocking step, which hooks_dir
// supplies.
fs::path hooks_dir_body(const fs::path& path) {
    Repository repo = open(path);
    std::optional<std::string> configured = gx::config_string(repo.get(), "core.hooksPath");
    if (!configured || configured->empty()) return gx::canonical_common_dir(repo.get()) / "hooks";
    fs::path p;
    if (configured->starts_with("~/")) {
        p = home_base() / configured->substr(2);
    } else {
        p = fs::path(*configured);
    }
    // Absolute paths go back as configured, neither made canonical nor checked for existence.
    if (p.is_absolute()) return p;
    std::optional<fs::path> wd = workdir(repo.get());
    // A relative value counts from the top of the work tree, or from the git directory when there
    // is none, and not from the process's current directory.
    fs::path joined = (wd ? *wd : git_dir(repo.get())) / p;
    std::error_code ec;
    fs::path absolute = fs::absolute(joined, ec);
    if (ec) absolute = joined;
    fs::path resolved = fs::canonical(absolute, ec);
    // canonical fails when the directory does not exist yet, so the absolute but unresolved path
    // is returned instead of an error.
    return ec ? absolute : resolved;
}

}  // namespace

std::string rev_parse(const fs::path& repo_path, std::string_view rev) {
    try {
        return blocking([&] {
            Repository repo = open(repo_path);
            std::optional<Oid> id = gx::rev_parse(repo.get(), std::string(rev));
            return id ? id->hex() : std::string();
        });
    } catch (const Error&) {
        return {};
    }
}

void set_ref(const fs::path& repo_path, std::string_view name, std::string_view new_tip, std::string_view expected_tip,
             std::string_view message) {
    // Both ids are parsed before the blocking step, so a malformed one throws before the
    // repository is opened.
    Oid tip = parse_sha(new_tip);
    std::optional<Oid> expected;
    // An empty `expected_tip` leaves `expected` unset, which stands for "the ref must not exist
    // yet" and not for "any value will do".
    if (!expected_tip.empty()) expected = parse_sha(expected_tip);
    blocking([&] {
        Repository repo = open(repo_path);
        gx::set_ref(repo.get(), std::string(name), tip, expected, std::string(message));
    });
}

// "Checked out nowhere" and "could not be read" both come back as none; sync uses the answer to
// choose between moving the ref alone and advancing a checkout.
std::optional<fs::path> checked_out_at(const fs::path& repo_path, std::string_view branch) {
    try {
        return blocking([&] {
            Repository repo = open(repo_path);
            return gx::worktree_with_branch(repo.get(), std::string(branch));
        });
    } catch (const Error&) {
        return std::nullopt;
    }
}

// Tries the sources from the most explicit to the vaguest and returns at the first hit, so the
// order of the blocks is the precedence. It opens the repository directly, and
// detect_default_branch adds the blocking step and the "main" fallback for errors.
std::string detect_default_branch_blocking(const fs::path& path) {
    Repository repo = open(path);
    for (const char* key : {"tolvo.defaultBranch", "morv.defaultBranch"}) {
        if (auto v = trimmed_nonempty(gx::config_get(repo.get(), key))) return *v;
    }
    {
        Reference head;
        // Only a symbolic origin/HEAD names a branch; a direct one holds just an object id and is
        // passed over.
        if (git_reference_lookup(head.out(), repo.get(), "refs/remotes/origin/HEAD") == 0 &&
            git_reference_type(head.get()) == GIT_REFERENCE_SYMBOLIC) {
            const char* target = git_reference_symbolic_target(head.get());
            std::string shortname(text::trim(gx::shorten_ref(target ? target : "")));
            // "origin/" is 7 characters, so "origin/dev" gives "dev" and "origin/a/b" gives "a/b",
            // while a bare "origin/" is rejected because it would give an empty name.
            if (shortname.starts_with("origin/") && shortname.size() > 7) return shortname.substr(7);
        }
        // A failed lookup leaves a message in libgit2's per-thread error state; it is cleared so
        // that a later failure does not report it.
        git_error_clear();
    }
    for (const char* name : {"main", "master", "trunk", "develop"}) {
        if (gx::ref_exists(repo.get(), std::string("refs/heads/") + name)) return name;
    }
    if (auto current = trimmed_nonempty(gx::current_branch(repo.get()))) return *current;
    return "main";
}

std::string detect_default_branch(const fs::path& path) {
    try {
        return blocking([&] { return detect_default_branch_blocking(path); });
    } catch (const Error&) {
        return "main";
    }
}

// The lock is released during detection so that slow repository access does not hold up lookups of
// other paths. Two threads may therefore detect the same path at once, and the later store wins. A
// "main" that came from the fallback is remembered like any other result.
std::string default_branch(const fs::path& path) {
    BranchMemo& m = memo();
    const fs::path key = memo_key(path);
    {
        std::lock_guard guard(m.lock);
        auto it = m.branches.find(key);
        if (it != m.branches.end()) return it->second;
    }
    std::string branch = detect_default_branch(path);
    std::lock_guard guard(m.lock);
    m.branches[key] = branch;
    return branch;
}

bool is_valid_branch_name(std::string_view name) {
    // libgit2 must be initialised before any of its calls, and this function opens no repository
    // that could have done it.
    init();
    if (name.empty()) return false;
    std::string full = "refs/heads/" + std::string(name);
    // c_str() ends at the first NUL, so without this test only the part before it would be checked
    // and "a\0b" would pass as "a".
    if (full.find('\0') != std::string::npos) return false;
    int valid = 0;
    // A negative return means the check itself failed; an invalid name is reported through `valid`
    // instead.
    if (git_reference_name_is_valid(&valid, full.c_str()) < 0) {
        git_error_clear();
        return false;
    }
    return valid != 0;
}

void record_default_branch(const fs::path& path, std::string_view branch) {
    with_context(fmt::format("recording the default branch of {}", path.string()), [&] {
        // The name ends up in the hook script as well; refuse anything git would not take
        // as a branch before it is stored anywhere.
        if (!is_valid_branch_name(branch)) throw Error(fmt::format("`{}` is not a valid branch name", branch));
        set_config(path, "tolvo.defaultBranch", branch);
    });
}

void set_config(const fs::path& path, std::string_view key, std::string_view value) {
    blocking([&] {
        Repository repo = open(path);
        gx::write_config_value(repo.get(), std::string(key), std::string(value));
    });
}

std::optional<std::string> origin_url(const fs::path& path) {
    try {
        return blocking([&] {
            Repository repo = open(path);
            return trimmed_nonempty(gx::config_string(repo.get(), "remote.origin.url"));
        });
    } catch (const Error&) {
        return std::nullopt;
    }
}

fs::path hooks_dir(const fs::path& path) {
    return with_context(fmt::format("asking git where hooks live in {}", path.string()),
                        [&] { return blocking([&] { return hooks_dir_body(path); }); });
}

fs::path common_dir(const fs::path& path) {
    return blocking([&] {
        Repository repo = open(path);
        return gx::canonical_common_dir(repo.get());
    });
}

void init_repo(const fs::path& dir, std::string_view branch) {
    blocking([&] { gx::init_repo(dir, std::string(branch)); });
}

void ensure_origin(const fs::path& path, std::string_view url) {
    blocking([&] {
        Repository repo = open(path);
        gx::ensure_origin_remote(repo.get(), std::string(url));
    });
}

void set_origin_head(const fs::path& path, std::string_view branch) {
    blocking([&] {
        Repository repo = open(path);
        const std::string tracking = "refs/remotes/origin/" + std::string(branch);
        // Without this test origin/HEAD could be left pointing at a ref that does not exist.
        if (!gx::ref_exists(repo.get(), tracking)) return;
        // An existing origin/HEAD is kept even when it names another branch.
        if (gx::ref_exists(repo.get(), "refs/remotes/origin/HEAD")) return;
        gx::set_symbolic_ref(repo.get(), "refs/remotes/origin/HEAD", tracking);
    });
}

void copy_branch(const fs::path& source, const fs::path& dest, std::string_view branch) {
    blocking([&] {
        Repository src = open(source);
        Repository dst = open(dest);
        const std::string full = "refs/heads/" + std::string(branch);
        // The full ref name keeps a tag or other revision with the same short name from being
        // picked.
        std::optional<Oid> tip = gx::rev_parse(src.get(), full);
        if (!tip) throw Error(fmt::format("no `{}` in {}", branch, source.string()));
        // Objects go first and the ref last, so a copy that fails midway leaves no branch pointing
        // at objects `dest` lacks.
        gx::copy_objects(src.get(), dst.get(), *tip);
        gx::set_ref(dst.get(), full, *tip, std::nullopt, fmt::format("tolvo: copied from {}", source.string()));
    });
}

std::optional<std::string> remote_default_branch(const fs::path& repo_path, std::string_view location) {
    return blocking([&]() -> std::optional<std::string> {
        // Opened even when `location` turns out to be local, so a bad `repo_path` throws in both
        // cases.
        Repository repo = open(repo_path);
        if (std::optional<fs::path> local = net::local_path(location)) {
            Repository remote = open_exact(*local);
            return gx::current_branch(remote.get());
        }
        return net::remote_head(repo.get(), location);
    });
}

void clone(std::string_view source, const fs::path& dest) {
    blocking([&] { net::clone(source, dest); });
}

bool is_checkout(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_directory(path, ec)) return false;
    init();
    // With a null output pointer libgit2 only tests whether a repository can be found and leaves
    // no handle to free.
    return git_repository_open_ext(nullptr, path.c_str(), 0, nullptr) == 0;
}

bool is_repository_root(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_directory(path, ec)) return false;
    try {
        Repository repo = open(path);
        // Discovery may have climbed to a parent: for /r/sub inside /r the root found is /r, and
        // the comparison below gives false. A repository that is not bare has a work tree, hence
        // the plain dereference.
        fs::path root = is_bare(repo.get()) ? git_dir(repo.get()) : *workdir(repo.get());
        // Both sides are made canonical so that a symlinked spelling of the root still compares
        // equal.
        fs::path a = fs::canonical(root, ec);
        if (ec) return false;
        fs::path b = fs::canonical(path, ec);
        if (ec) return false;
        return a == b;
    } catch (const Error&) {
        return false;
    }
}

std::optional<fs::path> enclosing_repository(const fs::path& path) {
    std::error_code ec;
    // Absolute and normalised first, so that each parent_path below climbs one real level: for
    // /r/new/x where only /r exists, the loop ends at /r. It stops at the file-system root at the
    // latest.
    fs::path from = fs::absolute(path, ec).lexically_normal();
    if (ec) return std::nullopt;
    // A folder still to be made will lie wherever its nearest existing parent lies.
    while (!fs::exists(from, ec) && from.has_relative_path()) from = from.parent_path();
    init();
    Repository repo;
    // An unset variable gives a null pointer, which means no ceiling directories.
    if (git_repository_open_ext(repo.out(), from.c_str(), 0, std::getenv("GIT_CEILING_DIRECTORIES")) != 0) {
        git_error_clear();
        return std::nullopt;
    }
    const std::optional<fs::path> tree = workdir(repo.get());
    const fs::path top = fs::canonical(tree ? *tree : git_dir(repo.get()), ec);
    if (ec) return std::nullopt;
    const fs::path self = fs::canonical(path, ec);
    // For a path that does not exist, canonical sets `ec`; such a path cannot be the top, so the
    // enclosing repository is returned.
    if (!ec && self == top) return std::nullopt;
    return top;
}

bool has_branches_under(const fs::path& repo_path, std::string_view prefix) {
    try {
        return blocking([&] {
            Repository repo = open(repo_path);
            return !gx::list_refs(repo.get(), {fmt::format("refs/heads/{}", prefix)}).empty();
        });
    } catch (const Error&) {
        return false;
    }
}

}  // namespace tolvo::git
