#pragma once
// The run branch's way to the repository's remote at the end of a run. The remote's run
// branch is replaced only where the registered checkout last saw it: work someone else put
// there (a fix-up on the review request's branch) stays, and the run goes to a branch of its
// own beside it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "git/oid.hpp"

namespace tolvo::run {

/// Why a run did not land on the remote's run branch.
struct Diverted {
    git::Oid remote_now;                ///< what the remote's run branch holds
    std::optional<git::Oid> last_seen;  ///< where the checkout last saw it; none: never
    std::string tracking;               ///< the checkout's tracking ref of the run branch
    std::string source;                 ///< the configured remote's name, else the URL (redacted)
    std::filesystem::path checkout;     ///< the registered checkout
};

/// Where a remote push put the run.
struct RemotePushed {
    std::string branch;                ///< the remote branch that holds the run now
    std::string outcome;               ///< the push's outcome lines; empty for a local path
    std::optional<Diverted> diverted;  ///< set when `branch` is not the run branch
};

/// Sends refs/heads/<branch> of the work checkout at `work` to `remote`, leased on where the
/// registered `checkout` last saw that branch there (its tracking ref, git::tracking_ref;
/// absent: the remote must not have it). A branch the remote no longer has is pushed again,
/// leased on its absence; one that holds commits the checkout has not seen stays, and the run
/// goes to `{branch}-{run_id}` instead, which must not exist there. A branch that already
/// holds the work's tip counts as pushed. A local path is published into, with the same
/// lease (publishing onto that repository's default branch is allowed, onto a branch checked
/// out there is not); a network remote gets the update through the push client. Points the
/// checkout's tracking ref of the branch pushed at the tip (best effort), so the next run's
/// lease holds. Throws "no `{}` in the work checkout", the publish's or the push's error, an
/// error whose whole message is the outcome text when the remote rejected the update, or one
/// that names the next step when `{branch}-{run_id}` is taken too.
RemotePushed push_remote(const std::filesystem::path& work, const std::filesystem::path& checkout,
                         std::string_view remote, std::string_view branch, std::string_view run_id);

/// The run log's line for a run pushed to `pushed.branch` instead of `branch`: why, and the
/// checkout's command that lets the next run use `branch` again.
std::string diverted_line(std::string_view branch, const RemotePushed& pushed);

}  // namespace tolvo::run
