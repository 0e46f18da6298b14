#pragma once
// The one place that reads the clock and formats dates. Code that depends on the clock
// takes a `Timestamp` as a parameter so tests can pin it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvo::clock {

using Timestamp = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

/// The seconds of a day of UTC, which counts no leap seconds.
inline constexpr std::int64_t kSecondsPerDay = 86400;

/// The current UTC time.
Timestamp now();

/// RFC 3339 in UTC with "Z": whole seconds ("2026-12-17T04:46:05Z"), or with a fraction of
/// 3, 6 or 9 digits (the shortest of those that is exact) when the sub-second part is non-zero.
std::string rfc3339(Timestamp t);

/// RFC 3339 in UTC with "Z", always whole seconds (task files).
std::string rfc3339_seconds(Timestamp t);

/// RFC 3339 with whole seconds and a numeric offset, "2024-03-01T10:00:00+02:00", for
/// `epoch_seconds` seen from `offset_seconds` east of UTC; a zero offset is "+00:00", never
/// "Z", and seconds of the offset below a minute are dropped. None when the offset is not
/// strictly within a day either way or the local date falls outside the years 0000 to 9999.
std::optional<std::string> rfc3339_offset(long long epoch_seconds, long long offset_seconds);

/// Parses RFC 3339 (any offset, optional fraction up to 9 digits); nullopt when it does not parse.
std::optional<Timestamp> parse_rfc3339(std::string_view text);

/// The UTC day stamp "%Y-%m-%d".
std::string day_stamp(Timestamp t);

/// The UTC time of day "%H:%M:%S" (log.txt line prefixes).
std::string time_of_day(Timestamp t);

/// The local calendar date "%Y-%m-%d" in the machine's time zone.
std::string local_date(Timestamp t);

/// UTC formatted with a strftime pattern (for file names such as "repos.retired-<time>Z").
std::string format_utc(Timestamp t, const char* strftime_pattern);

}  // namespace tolvo::clock
