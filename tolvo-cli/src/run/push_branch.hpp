#pragma once
// The end of a run's loop (or its cancel): the run branch is published into the registered
// checkout, where the person sees it, and pushed to the run's remote when it has one. Nothing
// here fails the run; every failure is a line of the run's log.
#include <chrono>
#include <functional>
#include <string_view>

#include "run/push.hpp"

namespace tolvo::run {

struct RunState;

/// The waits before the second, third and fourth remote push attempts.
inline constexpr std::chrono::seconds kPushRetryDelays[] = {std::chrono::seconds(1), std::chrono::seconds(2),
                                                            std::chrono::seconds(4)};

/// One attempt at sending the run branch to a remote: where it put the run; throws its failure.
using RemotePush = std::function<RemotePushed()>;
/// A wait between attempts; false when the run was asked to stop meanwhile.
using RetryWait = std::function<bool(std::chrono::seconds)>;

/// Counts the run's commits over its base; with none, does nothing more. Otherwise publishes
/// the run branch into the registered checkout (against `expected_tip`, never onto its
/// default branch) and logs "pushed {branch} ({n} commits)", or "push failed: {error}" and
/// stops. Work the replaced branch held beyond the run's is kept on `{branch}-{run id}` first,
/// said in one line, and the review tasks whose commits went there point there now; then,
/// when the options name `push_remote`, pushes there with `push_remote_with_retries`. Sets
/// `commits`, `pushed` and the record's `remote_pushed` (and `remote_branch`, see below).
void push_branch(RunState& state) noexcept;

/// Tries `push` up to four times, waiting 1, 2 and 4 s (through `wait`) after failures whose
/// text looks like a passing network failure. On success sets the record's `remote_pushed`;
/// when the run went to a branch of its own, sets the record's `remote_branch` and logs
/// `diverted_line`; then logs "pushed {remote branch} to {url}". Else logs "remote push
/// failed: {error}".
void push_remote_with_retries(RunState& state, std::string_view url, const RemotePush& push, const RetryWait& wait);

}  // namespace tolvo::run
