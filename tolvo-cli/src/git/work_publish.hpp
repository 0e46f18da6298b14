#pragma once
// Publishing a run branch from the work checkout to the registered checkout (or any other
// repository), by compare-and-swap, keeping work the new tip would replace.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "git/oid.hpp"

namespace tolvo::git::work {

/// The result of `publish`.
struct PublishOutcome {
    enum class Kind { Published, UpToDate };
    Kind kind = Kind::UpToDate;
    std::uint64_t copied = 0;  ///< objects copied into the target (Published)
    /// The branch that now holds the target's replaced tip (Published with `keep`).
    std::optional<std::string> kept;
};

/// Moves `branch` of `source` into `target`: copies the objects the target lacks, then sets
/// the target's refs/heads/<branch> by compare-and-swap against `expected` (none: the ref must
/// not exist), and points the source's refs/remotes/origin/<branch> at the tip (best effort).
/// With `keep`, a replaced value that holds commits the tip does not contain is first kept
/// under a branch named after its run: `{branch}-{run id}` from the newest `Tolvo-Run` trailer
/// of those commits (`{branch}-{12 hex digits of the tip}` without one; "-2", "-3" … after it
/// when the name holds other work); the outcome names it. Throws "refusing to publish onto the
/// default branch `{}`" (branch equal to `protected_name`), "`{}` is checked out at {} — switch
/// away from it and the next run will publish", Stale, or the library's error.
PublishOutcome publish(const std::filesystem::path& source, const std::filesystem::path& target,
                       std::string_view branch, const std::optional<Oid>& expected, std::string_view protected_name,
                       bool keep = false);

/// Sets refs/heads/<name> of `target` to the tip of refs/heads/<branch> of `source`, copying
/// the objects the target lacks, by compare-and-swap against `expected` (none: the ref must
/// not exist); UpToDate, with nothing written, when it already holds the tip. Touches no ref
/// of the source. Throws "`{}` is checked out at {} — switch away from it and the next run
/// will publish" (`name` checked out in the target), Stale, or the library's error.
PublishOutcome publish_as(const std::filesystem::path& source, const std::filesystem::path& target,
                          std::string_view branch, std::string_view name, const std::optional<Oid>& expected);

}  // namespace tolvo::git::work
