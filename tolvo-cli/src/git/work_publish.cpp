#include "git/work_publish.hpp"

#include <fmt/core.h>

#include "error.hpp"
#include "git/gx.hpp"
#include "git/gx_objects.hpp"
#include "git/gx_refs.hpp"
#include "git/gx_work.hpp"
#include "git/repo.hpp"
#include "runid.hpp"

namespace tolvo::git::work {

namespace fs = std::filesystem;

namespace {

/// Names a kept branch may take: `{branch}-{suffix}`, then with "-2" … "-99" after it.
constexpr int kKeptNameTries = 99;

/// The run whose work `old` holds beyond `tip`: the newest `Tolvo-Run` trailer among those
/// commits that is a run id; empty when none carries one.
std::string run_of(git_repository* repo, const Oid& old, const Oid& tip) {
    std::string run;
    gx::each_commit(repo, old, tip, [&](git_commit* c) {
        for (const std::string& v : gx::commit_trailers(c, "Tolvo-Run")) {
            if (runid::is_valid(v)) {
                run = v;
                return false;
            }
        }
        return true;
    });
    return run;
}

/// When `old`, the value of the target's `branch` about to be replaced, holds commits `tip`
/// does not contain, points a branch named after its run at it (`{branch}-{run id}`, or the
/// commit's first 12 hex digits without a run) and gives that name; a branch of that name
/// that already holds `old` is taken as it is. None when `tip` contains `old`.
std::optional<std::string> keep_replaced(git_repository* repo, const std::string& branch, const Oid& old,
                                         const Oid& tip) {
    if (gx::is_ancestor(repo, old, tip)) return std::nullopt;
    const std::string run = run_of(repo, old, tip);
    const std::string base = branch + "-" + (run.empty() ? old.hex().substr(0, 12) : run);
    for (int n = 1; n <= kKeptNameTries; ++n) {
        const std::string name = n == 1 ? base : fmt::format("{}-{}", base, n);
        const std::string ref = "refs/heads/" + name;
        if (const std::optional<Oid> there = gx::rev_parse(repo, ref)) {
            if (gx::is_ancestor(repo, old, *there)) return name;
            continue;  // another tip under that name: never moved
        }
        gx::set_ref(repo, ref, old, std::nullopt, "tolvo: keep the replaced " + branch);
        return name;
    }
    throw Error(fmt::format("no free name to keep the replaced {} at {} under", branch, gx::short8(old)));
}

}  // namespace

namespace {

/// The target's refs/heads/<name> and the source's tip of refs/heads/<branch>, once the
/// target is known not to have `name` checked out.
struct PublishEnds {
    Repository src;
    Repository dst;
    std::string ref;
    Oid tip;
};

PublishEnds publish_ends(const fs::path& source, const fs::path& target, std::string_view branch,
                         std::string_view name) {
    PublishEnds ends{open(source), open(target), "refs/heads/" + std::string(name), Oid{}};
    if (auto wt = gx::worktree_with_branch(ends.dst.get(), std::string(name))) {
        throw Error(fmt::format("`{}` is checked out at {} — switch away from it and the next run will publish", name,
                                wt->string()));
    }
    git_oid tip_oid;
    check(git_reference_name_to_id(&tip_oid, ends.src.get(), ("refs/heads/" + std::string(branch)).c_str()));
    ends.tip = from_oid(tip_oid);
    return ends;
}

}  // namespace

PublishOutcome publish(const fs::path& source, const fs::path& target, std::string_view branch,
                       const std::optional<Oid>& expected, std::string_view protected_name, bool keep) {
    if (!protected_name.empty() && branch == protected_name) {
        throw Error(fmt::format("refusing to publish onto the default branch `{}`", branch));
    }
    PublishEnds ends = publish_ends(source, target, branch, branch);
    const std::string name(branch);
    const std::string& ref = ends.ref;
    const Oid& tip = ends.tip;
    git_repository* src = ends.src.get();
    git_repository* dst = ends.dst.get();
    if (gx::rev_parse(dst, ref) == tip) return PublishOutcome{PublishOutcome::Kind::UpToDate, 0, std::nullopt};

    const std::uint64_t copied = gx::copy_objects(src, dst, tip);
    std::optional<std::string> kept;
    // Only a value the move will replace is worth keeping: one that moved meanwhile makes the
    // move fail (Stale) below, and stays where it is.
    if (keep && expected && gx::rev_parse(dst, ref) == expected) {
        kept = keep_replaced(dst, name, *expected, tip);
    }
    gx::set_ref(dst, ref, tip, expected, "tolvo: publish the run's " + name);
    try {
        const std::string tracking = "refs/remotes/origin/" + name;
        gx::set_ref(src, tracking, tip, gx::rev_parse(src, tracking), "update by publish");
    } catch (const Error&) {
        // The work checkout's mirror is a convenience; the publish itself has happened.
    }
    return PublishOutcome{PublishOutcome::Kind::Published, copied, std::move(kept)};
}

PublishOutcome publish_as(const fs::path& source, const fs::path& target, std::string_view branch,
                          std::string_view name, const std::optional<Oid>& expected) {
    PublishEnds ends = publish_ends(source, target, branch, name);
    if (gx::rev_parse(ends.dst.get(), ends.ref) == ends.tip) {
        return PublishOutcome{PublishOutcome::Kind::UpToDate, 0, std::nullopt};
    }
    const std::uint64_t copied = gx::copy_objects(ends.src.get(), ends.dst.get(), ends.tip);
    gx::set_ref(ends.dst.get(), ends.ref, ends.tip, expected, "tolvo: publish the run's " + std::string(branch));
    return PublishOutcome{PublishOutcome::Kind::Published, copied, std::nullopt};
}

}  // namespace tolvo::git::work
