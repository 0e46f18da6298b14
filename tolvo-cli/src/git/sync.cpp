/*
 * Brings a repository's default branch up to date with an upstream URL, by fast-forward only, and
 * words the result for the user. `sync` drives the rest: it picks the remote and tracking ref for
 * the URL, fetches with retries, counts commits on both sides, and moves the branch only when it
 * is behind and has nothing of its own. A branch that is checked out is advanced together with its
 * worktree, otherwise just the ref moves. The SyncReport is filled in along the way, so an early
 * return still carries the counts, and `sync_status_line` reads the outcome from it alone.
 */
#include "git/sync.hpp"

#include <fmt/core.h>

#include "base/signals.hpp"

#include "git/gx.hpp"
#include "git/gx_config.hpp"
#include "git/gx_objects.hpp"
#include "git/gx_refs.hpp"
#include "git/repo.hpp"
#include "git/url.hpp"
#include "git/setup.hpp"
#include "git/net.hpp"
#include "git/query.hpp"
#include "git/work_advance.hpp"
#include "text.hpp"
#include "transient.hpp"

namespace tolvo::git {

namespace fs = std::filesystem;

std::vector<RemoteEntry> remotes(const fs::path& path) {
    return blocking([&] {
        Repository repo = open(path);
        Config config;
        // The snapshot gives the walk one consistent view of the configuration, even if a file is
        // rewritten meanwhile.
        check(git_repository_config_snapshot(config.out(), repo.get()));
        std::vector<RemoteEntry> out;
        ConfigIterator it;
        // A plain walk: libgit2's pattern walk leaks memory for every entry it passes over.
        check(git_config_iterator_new(it.out(), config.get()));
        git_config_entry* entry = nullptr;
        while (git_config_next(&entry, it.get()) == 0) {
            const std::string_view key(entry->name);
            // "remote." and ".url" take 11 characters, so 12 is the least with a name between
            // them. The bare key "remote.url" passes both other tests by sharing its dot; at 10
            // characters it must stop here, or the length computed below would wrap around.
            if (!key.starts_with("remote.") || !key.ends_with(".url") || key.size() < 12) continue;
            // remote.<name>.url: the name sits between the first and the last dot.
            const std::string_view name = key.substr(7, key.size() - 7 - 4);
            if (name.empty()) continue;
            // A key written without "=" has a null value, which is listed as an empty URL.
            out.emplace_back(text::lossy(name), text::lossy(entry->value != nullptr ? entry->value : ""));
        }
        git_error_clear();
        return out;
    });
}

// The first match in configuration order wins. URLs are compared as text after trimming, so two
// spellings of one address do not match.
std::optional<RemoteEntry> remote_with_url(const std::vector<RemoteEntry>& remotes, std::string_view url) {
    const std::string_view want = text::trim(url);
    for (const auto& entry : remotes) {
        if (text::trim(entry.second) == want) return entry;
    }
    return std::nullopt;
}

// A URL that belongs to a configured remote uses that remote's own tracking ref. Any other URL
// gets a ref under refs/tolvo/upstream, which keeps it apart from the refs of the user's remotes.
Tracking tracking_ref(const std::vector<RemoteEntry>& remotes, std::string_view url, std::string_view branch) {
    if (std::optional<RemoteEntry> remote = remote_with_url(remotes, url)) {
        return {fmt::format("refs/remotes/{}/{}", remote->first, branch), remote->first};
    }
    return {fmt::format("refs/tolvo/upstream/{}", branch), std::nullopt};
}

std::pair<std::uint32_t, std::uint32_t> ahead_behind(const fs::path& path, std::string_view local_ref,
                                                     std::string_view tracking_ref) {
    return blocking([&]() -> std::pair<std::uint32_t, std::uint32_t> {
        Repository repo = open(path);
        const std::optional<Oid> local = gx::rev_parse(repo.get(), std::string(local_ref));
        const std::optional<Oid> tracking = gx::rev_parse(repo.get(), std::string(tracking_ref));
        // A side that does not resolve gives 0 and 0, the same as two equal tips; `sync` relies on
        // this to leave a missing branch alone.
        if (!local || !tracking) return {0, 0};
        return {gx::count_commits(repo.get(), *local, tracking), gx::count_commits(repo.get(), *tracking, local)};
    });
}

// Makes at most one attempt more than there are delays: two delays allow three fetches, and an
// empty span allows one. The repository is opened anew for each attempt, and the wait happens
// outside the blocking step.
std::string fetch(const fs::path& path, std::string_view remote, std::string_view src, std::string_view dst, bool force,
                  std::span<const std::chrono::milliseconds> delays) {
    for (std::size_t attempt = 0;; ++attempt) {
        try {
            return blocking([&] {
                Repository repo = open(path);
                return net::fetch(repo.get(), remote, src, dst, force).hex();
            });
        } catch (const Error& e) {
            // Errors that are not transient are rethrown at once, since waiting would not change
            // them.
            if (attempt >= delays.size() || !transient::is_transient_failure(e.message())) throw;
            // A stop request ends the wait, and the fetch with its last failure.
            if (!signals::sleep_for(delays[attempt], signals::work_stop_token())) throw;
        }
    }
}

SyncReport sync(const fs::path& path, std::string_view url, std::span<const std::chrono::milliseconds> delays) {
    SyncReport report;
    report.branch = default_branch(path);
    const std::string& branch = report.branch;
    const std::string local_ref = "refs/heads/" + branch;
    // An update of the branch's checkout that a kill cut short lands before the tip is read;
    // one that cannot be finished now is refused again by the advance below, if any.
    if (const std::optional<fs::path> worktree = checked_out_at(path, branch)) {
        // A failure here must not end the sync, because fetching is still useful when the checkout
        // cannot be advanced.
        try {
            (void)work::finish_advance(*worktree);
        } catch (const Error&) {
            // The advance below meets it again and says why.
        }
    }
    // Besides being reported, this tip is the expected old value for either kind of advance below,
    // so a branch that moves during the fetch is not silently overwritten.
    report.before = branch_tip(path, branch);

    std::vector<RemoteEntry> configured;
    try {
        configured = remotes(path);
    } catch (const Error&) {
        // A checkout whose remotes cannot be listed syncs as one without any.
    }
    const Tracking where = tracking_ref(configured, url, branch);
    const std::string& tracking = where.ref;
    if (where.remote) {
        with_context(fmt::format("fetching {} from {}", branch, *where.remote),
                     [&] { fetch(path, *where.remote, local_ref, tracking, true, delays); });
    } else {
        with_context(fmt::format("fetching {} from {}", branch, redact_url(url)),
                     [&] { fetch(path, url, local_ref, tracking, false, delays); });
    }
    // Read back from the tracking ref; rev_parse gives an empty string instead of throwing, and
    // the test before the advance handles that.
    report.fetched = rev_parse(path, tracking);
    try {
        std::tie(report.ahead, report.behind) = ahead_behind(path, local_ref, tracking);
    } catch (const Error&) {
        report.ahead = report.behind = 0;
    }
    // Set before the early returns, so a report without an advance shows the tip unchanged.
    report.after = report.before;
    // Ahead 0 and behind 3 goes on to the advance; ahead 1 and behind 3 returns here, and the
    // status line calls it diverged.
    if (!(report.behind > 0 && report.ahead == 0 && !report.fetched.empty())) return report;
    // Behind with nothing of its own: a missing branch counts 0 both ways, so it is never here.

    const std::optional<fs::path> worktree = checked_out_at(path, branch);
    if (!worktree) {
        with_context(fmt::format("advancing {}", branch),
                     [&] { set_ref(path, local_ref, report.fetched, report.before, "tolvo: sync"); });
    } else {
        report.checkout = *worktree;
        std::optional<work::AdvanceRefusal> refused = work::advance_checkout(*worktree, branch, report.before,
                                                                             report.fetched,
                                                                             "tolvo: sync (fast-forward)");
        if (refused) {
            // A refusal is reported and not thrown: the fetch has succeeded, and `after` still
            // equals `before`.
            report.blocked = std::make_pair(refused->message,
                                            fmt::format("fetched; you are {} behind — commit or stash, then retry",
                                                        report.behind));
            return report;
        }
    }
    report.after = branch_tip(path, branch);
    return report;
}

std::string sync_status_line(const SyncReport& r) {
    // Must come first: a blocked report has ahead 0 and equal tips, so the tests below would call
    // it "up to date".
    if (r.blocked) return fmt::format("BEHIND {} — {}", r.behind, r.blocked->second);
    if (r.ahead == 0 && r.behind == 0) return "up to date";
    if (r.ahead == 0) {
        // `behind` was counted before the advance and stays above 0 afterwards, so the tips decide
        // whether the branch moved.
        if (r.before == r.after) return "up to date";
        return fmt::format("{}..{}", short_id(r.before), short_id(r.after));
    }
    if (r.behind == 0) return fmt::format("ahead {} — push it yourself", r.ahead);
    return fmt::format("DIVERGED {} ahead, {} behind — yours to merge", r.ahead, r.behind);
}

}  // namespace tolvo::git
