#pragma once
// Bringing a registered checkout's default branch up to date from its remote: the fetch of
// one ref with retries of passing network failures, the configured remotes, the ahead and
// behind counts, and the sync that moves the branch only when it is strictly behind.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvo::git {

/// The result of one sync.
struct SyncReport {
    std::string branch;   ///< the default branch synced
    std::string fetched;  ///< what the tracking ref holds after the fetch; empty when it does not resolve
    std::string before;   ///< the branch's tip before; empty when the branch does not exist
    std::string after;    ///< the branch's tip after; equal to `before` unless it was moved
    std::optional<std::filesystem::path> checkout;  ///< the worktree a move went through
    /// Set when that worktree refused to advance: the refusal's message, and the note
    /// "fetched; you are {} behind — commit or stash, then retry".
    std::optional<std::pair<std::string, std::string>> blocked;
    std::uint32_t ahead = 0;   ///< commits on the branch and not on the tracking ref
    std::uint32_t behind = 0;  ///< commits on the tracking ref and not on the branch
};

/// A configured remote: its name and one of its URLs.
using RemoteEntry = std::pair<std::string, std::string>;

/// The waits before the second, third and fourth attempt of a fetch that failed in passing.
inline constexpr std::chrono::milliseconds kFetchRetryDelays[] = {std::chrono::seconds(1), std::chrono::seconds(2),
                                                                  std::chrono::seconds(4)};

/// One (name, URL) pair per `url` of each remote with a name, over every configuration level,
/// in configuration order. Throws the library's error when no repository is found.
std::vector<RemoteEntry> remotes(const std::filesystem::path& repo);

/// The first entry whose URL, trimmed, equals `url`, trimmed; none otherwise.
std::optional<RemoteEntry> remote_with_url(const std::vector<RemoteEntry>& remotes, std::string_view url);

/// Where a checkout keeps what it last saw of a remote's branch.
struct Tracking {
    std::string ref;                    ///< the tracking ref's full name
    std::optional<std::string> remote;  ///< the configured remote it belongs to; none for refs/tolvo/upstream/
};

/// refs/remotes/<remote>/<branch> of the first of `remotes` whose URL is `url`; else
/// refs/tolvo/upstream/<branch>, tolvo's own record of a remote the checkout does not name.
Tracking tracking_ref(const std::vector<RemoteEntry>& remotes, std::string_view url, std::string_view branch);

/// (ahead, behind) of `local_ref` against `tracking_ref`; (0, 0) when either does not
/// resolve. Throws when no repository is found or the history cannot be walked.
std::pair<std::uint32_t, std::uint32_t> ahead_behind(const std::filesystem::path& repo, std::string_view local_ref,
                                                     std::string_view tracking_ref);

/// git::net::fetch in the repository containing `repo`, tried again after each of `delays`
/// while the failure looks like a passing network failure; returns the id dst holds (40 hex
/// digits). Throws the last failure.
std::string fetch(const std::filesystem::path& repo, std::string_view remote, std::string_view src,
                  std::string_view dst, bool force,
                  std::span<const std::chrono::milliseconds> delays = kFetchRetryDelays);

/// Fetches the default branch from `url` into its tracking ref (refs/remotes/<remote>/<b>,
/// forced, when a configured remote has that URL; else refs/tolvo/upstream/<b>, fast-forward
/// only) and moves the branch to it when it is strictly behind: by compare-and-swap when no
/// worktree has it ("tolvo: sync"), else by advancing that worktree ("tolvo: sync
/// (fast-forward)"), which may refuse (`blocked`). Throws "fetching {} from {}" over the
/// fetch's failure, "advancing {}" over Stale, or the worktree's error.
SyncReport sync(const std::filesystem::path& repo, std::string_view url,
                std::span<const std::chrono::milliseconds> delays = kFetchRetryDelays);

/// The one-line account of a sync: "up to date", "{old}..{new}", "ahead {} — push it
/// yourself", "DIVERGED {} ahead, {} behind — yours to merge" or "BEHIND {} — {note}".
std::string sync_status_line(const SyncReport& report);

}  // namespace tolvo::git
