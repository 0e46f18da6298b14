// The run's final push: publish into a local remote, push to a network one, each leased on
// where the registered checkout last saw the run branch there.
#include "run/push.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <vector>

#include "error.hpp"
#include "git/handle.hpp"
#include "git/liberror.hpp"
#include "git/net.hpp"
#include "git/push.hpp"
#include "git/query.hpp"
#include "git/repo.hpp"
#include "git/setup.hpp"
#include "git/sync.hpp"
#include "git/url.hpp"
#include "git/work_publish.hpp"

namespace tolvo::run {

namespace {

using git::push::PushOutcome;

/// One try at setting a remote branch.
struct Attempt {
    bool landed = false;            ///< the branch holds the tip now
    std::optional<git::Oid> there;  ///< not landed: what the branch holds (none: absent)
    std::string lines;              ///< the push's outcome lines (network only)
};

/// One update through the push client. A stale lease on a branch that already holds the tip
/// is that branch up to date; a rejection is the step's failure.
Attempt push_once(git_repository* repo, std::string_view url, const std::string& ref, const git::Oid& tip,
                  const std::optional<git::Oid>& expected) {
    const git::push::Lease lease = expected ? git::push::Lease::equals(*expected) : git::push::Lease::absent();
    std::vector<PushOutcome> outcomes = git::push::push(repo, url, {git::push::RefUpdate{ref, tip, lease}});
    Attempt a;
    a.landed = true;
    for (PushOutcome& o : outcomes) {
        if (o.status == PushOutcome::Status::StaleLease && o.remote_now == tip) {
            o = PushOutcome{o.name, PushOutcome::Status::UpToDate, std::nullopt, {}};
        } else if (o.status == PushOutcome::Status::StaleLease) {
            a.landed = false;
            a.there = o.remote_now;
        }
    }
    a.lines = git::push::outcome_lines(outcomes);
    const bool rejected = std::any_of(outcomes.begin(), outcomes.end(),
                                      [](const PushOutcome& o) { return o.status == PushOutcome::Status::Rejected; });
    if (rejected) throw Error(a.lines);
    return a;
}

/// One compare-and-swap publish into a local repository.
Attempt publish_once(const std::filesystem::path& work, const std::filesystem::path& target, std::string_view branch,
                     std::string_view name, const std::optional<git::Oid>& expected) {
    try {
        git::work::publish_as(work, target, branch, name, expected);
        return Attempt{true, std::nullopt, {}};
    } catch (const git::Stale& stale) {
        return Attempt{false, stale.now(), {}};
    }
}

std::string join_outcomes(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty()) return a + b;
    return a + "; " + b;
}

/// The checkout has now seen `name` at `tip` on the remote. A failure only costs the next
/// run's lease, which then sends that run to a branch of its own: nothing is lost.
void note_seen(const std::filesystem::path& checkout, const std::vector<git::RemoteEntry>& configured,
               std::string_view remote, std::string_view name, const git::Oid& tip) {
    try {
        const std::string ref = git::tracking_ref(configured, remote, name).ref;
        git::set_ref(checkout, ref, tip.hex(), git::rev_parse(checkout, ref), "update by push");
    } catch (const Error&) {
    }
}

std::string short_commit(const git::Oid& id) { return git::short_id(id.hex()); }

}  // namespace

RemotePushed push_remote(const std::filesystem::path& work, const std::filesystem::path& checkout,
                         std::string_view remote, std::string_view branch, std::string_view run_id) {
    return git::blocking([&]() -> RemotePushed {
        git::init();
        git::Repository repo = git::open(work);
        const std::string name(branch);
        std::optional<git::Oid> tip = git::Oid::parse(git::rev_parse(work, "refs/heads/" + name));
        if (!tip) throw Error(fmt::format("no `{}` in the work checkout", branch));

        std::vector<git::RemoteEntry> configured;
        try {
            configured = git::remotes(checkout);
        } catch (const Error&) {
            // A checkout whose remotes cannot be listed keeps tolvo's own tracking refs.
        }
        const git::Tracking tracking = git::tracking_ref(configured, remote, branch);
        const std::optional<git::Oid> seen = git::Oid::parse(git::rev_parse(checkout, tracking.ref));
        // A local path that is no repository fails in the publish, as opening it would. The
        // remote is not the registered checkout: its default branch is not ours to guard.
        const std::optional<std::filesystem::path> local = git::net::local_path(remote);
        const auto attempt = [&](const std::string& target, const std::optional<git::Oid>& expected) {
            if (local) return publish_once(work, *local, branch, target, expected);
            return push_once(repo.get(), remote, "refs/heads/" + target, *tip, expected);
        };

        RemotePushed out;
        out.branch = name;
        Attempt a = attempt(name, seen);
        out.outcome = a.lines;
        if (!a.landed && !a.there) {
            // Deleted there (a merged request's branch, say): nothing of anyone's to keep.
            a = attempt(name, std::nullopt);
            out.outcome = join_outcomes(out.outcome, a.lines);
        }
        if (!a.landed) {
            Diverted why{*a.there, seen, tracking.ref, tracking.remote.value_or(git::redact_url(remote)), checkout};
            out.branch = fmt::format("{}-{}", branch, run_id);
            Attempt aside = attempt(out.branch, std::nullopt);
            out.outcome = join_outcomes(out.outcome, aside.lines);
            if (!aside.landed) {
                throw Error(fmt::format(
                    "the remote's {} holds commits this checkout has not seen, and its {} holds {} — nothing was "
                    "moved; push the run under a free name yourself: `git -C {} push {} {}:refs/heads/<name>`",
                    branch, out.branch, aside.there ? short_commit(*aside.there) : std::string("another commit"),
                    checkout.string(), why.source, tip->hex()));
            }
            out.diverted = std::move(why);
        }
        note_seen(checkout, configured, remote, out.branch, *tip);
        return out;
    });
}

std::string diverted_line(std::string_view branch, const RemotePushed& pushed) {
    if (!pushed.diverted) return {};
    const Diverted& d = *pushed.diverted;
    const std::string seen = d.last_seen ? "last seen at " + short_commit(*d.last_seen)
                                         : std::string("never fetched here");
    return fmt::format(
        "the remote's {0} holds commits this checkout has not seen (it is at {1}, {2}) — left it as it is and pushed "
        "this run as {3}; once those commits are dealt with, `git -C {4} fetch {5} +refs/heads/{0}:{6}` lets the "
        "next run replace it",
        branch, short_commit(d.remote_now), seen, pushed.branch, d.checkout.string(), d.source, d.tracking);
}

}  // namespace tolvo::run
