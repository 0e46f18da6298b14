#pragma once
// The process id a lock file holds, and the one rule every lock of the home is judged by
// (the run locks, daemon.lock, and what `forget` and `adopt` check): a lock is held only by
// a live holder, a pid in 1..2^31-1 that is not this process and answers the liveness probe.
// To kill(2), 0 and values past 2^31-1 name whole process groups, so they never hold a lock;
// a file naming this very process was left by an earlier process that had the same id (a
// container's pid 1 after a restart), since a process does not ask for a lock it holds.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace tolvo::pidfile {

/// An unsigned 32-bit number from decimal digits with an optional leading "+"; none for an
/// empty text, any other character (blanks included), or overflow.
std::optional<std::uint32_t> parse(std::string_view text);

/// The pid the file at `path` holds: its text, valid UTF-8, trimmed of surrounding white
/// space and parsed; none when it is missing, unreadable or holds anything else. Never fails.
std::optional<std::uint32_t> read(const std::filesystem::path& path);

/// True when `pid` is a live holder: in 1..2^31-1, not this process, and answering the
/// liveness probe. Never fails.
bool holder_alive(std::uint32_t pid);

/// The pid of the file at `path` when it is a live holder; none otherwise. Never fails.
std::optional<std::uint32_t> live_holder(const std::filesystem::path& path);

}  // namespace tolvo::pidfile
