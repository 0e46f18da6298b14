#pragma once
// tolvo's own receive-pack client: the push side of git's smart protocol, version 1. It
// decides per ref whether anything must be sent (leases, refs already up to date), asks for
// its capabilities, sends the command lines and one pack, and turns the remote's
// report-status into one outcome per ref. libgit2's push cannot carry the leases, the agent
// capability or the per-ref outcomes, so the wire is spoken here.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/push_refs.hpp"

struct git_repository;

namespace tolvo::git::push {

/// The next capability token of `rest` (space-separated), removed from it; none when only
/// spaces remain. A token with '=' is kept as name, '=', value; invalid UTF-8 becomes U+FFFD.
std::optional<std::string> next_capability(std::string_view& rest);

/// True when an entry of `capabilities` equals `name` or begins with `name` followed by '='.
bool has_capability(const std::vector<std::string>& capabilities, std::string_view name);

/// Parses the payloads of the advertisement's data packets (up to its flush). Capabilities
/// follow a NUL on the first line (or the zero-id "capabilities^{}" placeholder of an empty
/// repository); "name^{}" lines give a tag's peeled value; zero ids are left out; a name
/// advertised twice keeps its later value. Throws "invalid ref advertisement line `{}`".
Advertisement parse_advertisement(const std::vector<std::string>& lines);

/// The updates split into the outcomes decided before anything is sent and the commands
/// to send, both in update order: a lease that does not hold is StaleLease (tested first),
/// a remote already at the new id is UpToDate, anything else a command whose old value is
/// the advertised one.
struct Plan {
    std::vector<PushOutcome> decided;
    std::vector<PushCommand> commands;
};
Plan classify(const std::vector<RefUpdate>& updates, const AdvertisedMap& advertised);

/// The capabilities asked for: "report-status", "side-band-64k" when advertised, "atomic"
/// when advertised and more than one command goes out, "agent=tolvo/0.1.0".
std::vector<std::string> requested_capabilities(const std::vector<std::string>& advertised, std::size_t commands);

/// The command lines' payloads: "old new name\n", the first with a NUL and the requested
/// capabilities before its line feed; an absent old value is forty zeros.
std::vector<std::string> command_lines(const std::vector<PushCommand>& commands,
                                       const std::vector<std::string>& capabilities);

/// One line per outcome joined by "; ": "{}: updated", "{}: up to date", "{}: stale lease
/// (remote now {})" (an id or "absent"), "{}: rejected ({})"; then what the remote said beside
/// its refusals ("; remote: {}" a line), once for refusals that share it.
std::string outcome_lines(const std::vector<PushOutcome>& outcomes);

/// Sends `updates` from `repo` to the network remote `url` (ssh, scp-like, git://, http,
/// https) and returns one outcome per update: the decided ones first, then one per command.
/// Throws "{} is a local path — publish to it (`work::publish`), not push", "`{}` is not a
/// git URL: {}", connection, authentication and protocol errors, the pack's errors, "the
/// remote could not unpack what was sent: {}" and "the remote gave no report on the push",
/// each with what the remote said. Stale leases and rejections are outcomes, not errors; a
/// rejection carries the remote's words, also when the remote hung up after its report.
std::vector<PushOutcome> push(git_repository* repo, std::string_view url, const std::vector<RefUpdate>& updates);

}  // namespace tolvo::git::push
