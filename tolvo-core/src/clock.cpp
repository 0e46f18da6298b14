/*
 * Turns nanosecond time points into text and back, with UTC as the common ground. Most formatting
 * passes through one broken-down value: civil_utc fills it from a Timestamp, rfc3339_offset from
 * plain seconds, and two small printers write its date and time parts. Parsing runs the other way,
 * moving one position through the text and checking syntax before ranges, then builds the time
 * point from whole seconds plus a fraction. The local-date and pattern functions go through the C
 * library's calendar calls instead.
 */
#include "clock.hpp"

#include <fmt/core.h>

#include <ctime>
#include <limits>

namespace tolvo::clock {

namespace chr = std::chrono;

namespace {

struct Civil {
    int year;
    unsigned month, day, hour, minute, second;
    long long nanos;  ///< 0..999'999'999
};

// Floors rather than truncates, so a time before 1970 still gets a non-negative time of day: one
// nanosecond before the epoch becomes 1969-12-31 23:59:59 with nanos 999'999'999.
Civil civil_utc(Timestamp t) {
    const auto day = chr::floor<chr::days>(t);
    const chr::year_month_day ymd{chr::sys_days{day}};
    const auto in_day = t - day;
    const auto secs = chr::floor<chr::seconds>(in_day);
    const chr::hh_mm_ss<chr::seconds> hms{secs};
    return Civil{int(ymd.year()),
                 unsigned(ymd.month()),
                 unsigned(ymd.day()),
                 unsigned(hms.hours().count()),
                 unsigned(hms.minutes().count()),
                 unsigned(hms.seconds().count()),
                 (in_day - secs).count()};
}

std::string date_text(const Civil& c) { return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day); }

std::string time_text(const Civil& c) { return fmt::format("{:02}:{:02}:{:02}", c.hour, c.minute, c.second); }

/// Reads exactly `n` decimal digits at `pos`.
bool digits(std::string_view s, std::size_t& pos, std::size_t n, int& out) {
    // Checking the length first keeps the loop within the text. On failure neither `pos` nor `out`
    // changes.
    if (pos + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        char c = s[pos + i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    pos += n;
    out = v;
    return true;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
}

}  // namespace

Timestamp now() { return chr::time_point_cast<chr::nanoseconds>(chr::system_clock::now()); }

std::string rfc3339_seconds(Timestamp t) {
    const Civil c = civil_utc(t);
    return date_text(c) + "T" + time_text(c) + "Z";
}

std::string rfc3339(Timestamp t) {
    const Civil c = civil_utc(t);
    std::string out = date_text(c) + "T" + time_text(c);
    // The coarsest unit is tried first, so the shortest exact fraction wins: 1'500'000 ns prints
    // ".001500", while 1'500 ns needs all nine digits, ".000001500". The zero padding keeps each
    // digit in its decimal place.
    if (c.nanos == 0) {
        // whole seconds: no fraction
    } else if (c.nanos % 1'000'000 == 0) {
        out += fmt::format(".{:03}", c.nanos / 1'000'000);
    } else if (c.nanos % 1'000 == 0) {
        out += fmt::format(".{:06}", c.nanos / 1'000);
    } else {
        out += fmt::format(".{:09}", c.nanos);
    }
    return out + "Z";
}

std::optional<std::string> rfc3339_offset(long long epoch_seconds, long long offset_seconds) {
    if (offset_seconds <= -86400 || offset_seconds >= 86400) return std::nullopt;
    // 0000-01-01T00:00:00 and 9999-12-31T23:59:59 local: the text has four year digits.
    constexpr long long kFirst = -62167219200LL;
    constexpr long long kLast = 253402300799LL;
    // The offset is moved to the bounds because adding it to an extreme `epoch_seconds` could
    // overflow; past this check the sum below fits.
    if (epoch_seconds < kFirst - offset_seconds || epoch_seconds > kLast - offset_seconds) return std::nullopt;
    const long long local = epoch_seconds + offset_seconds;
    long long days = local / 86400;
    long long in_day = local % 86400;
    // Division truncates toward zero, so a negative remainder borrows a day: local second -1 gives
    // day 0 and -1, corrected to day -1 and 86399, which is 23:59:59.
    if (in_day < 0) {
        in_day += 86400;
        --days;
    }
    const chr::year_month_day ymd{chr::sys_days{chr::days{days}}};
    const Civil c{int(ymd.year()),
                  unsigned(ymd.month()),
                  unsigned(ymd.day()),
                  unsigned(in_day / 3600),
                  unsigned(in_day / 60 % 60),
                  unsigned(in_day % 60),
                  0};
    // The sign is printed separately, so the magnitude is split on its own: -5400 becomes 90
    // minutes and prints "-01:30".
    const long long off_minutes = (offset_seconds < 0 ? -offset_seconds : offset_seconds) / 60;
    return fmt::format("{}T{}{}{:02}:{:02}", date_text(c), time_text(c), offset_seconds < 0 ? '-' : '+',
                       off_minutes / 60, off_minutes % 60);
}

std::optional<Timestamp> parse_rfc3339(std::string_view s) {
    std::size_t pos = 0;
    int year, month, day, hour, minute, second;
    if (!digits(s, pos, 4, year) || !expect(s, pos, '-') || !digits(s, pos, 2, month) || !expect(s, pos, '-') ||
        !digits(s, pos, 2, day)) {
        return std::nullopt;
    }
    if (pos >= s.size() || (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ')) return std::nullopt;
    ++pos;
    if (!digits(s, pos, 2, hour) || !expect(s, pos, ':') || !digits(s, pos, 2, minute) || !expect(s, pos, ':') ||
        !digits(s, pos, 2, second)) {
        return std::nullopt;
    }
    long long nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        std::size_t n = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // A tenth fraction digit is refused, not rounded.
            if (++n > 9) return std::nullopt;
            nanos = nanos * 10 + (s[pos++] - '0');
        }
        if (n == 0) return std::nullopt;
        // Scales the fraction to nanoseconds: ".25" is read as 25 with two digits, and seven
        // multiplications make it 250'000'000.
        for (; n < 9; ++n) nanos *= 10;
    }
    int offset_minutes = 0;
    if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        const int sign = s[pos] == '-' ? -1 : 1;
        ++pos;
        int oh, om;
        if (!digits(s, pos, 2, oh) || !expect(s, pos, ':') || !digits(s, pos, 2, om) || oh > 23 || om > 59) {
            return std::nullopt;
        }
        // "-05:30" gives -330; it is subtracted below, so 10:00 at that offset becomes 15:30 UTC.
        offset_minutes = sign * (oh * 60 + om);
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    const chr::year_month_day ymd{chr::year{year}, chr::month{unsigned(month)}, chr::day{unsigned(day)}};
    // Only upper limits need testing, since `digits` never yields a negative value. `ok()` refuses
    // dates such as 30 February, and a leap second written as :60 is refused too.
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    // Whole seconds first: a Timestamp counts nanoseconds in 64 bits (years 1677 to 2262),
    // and a date outside that span must be refused, not overflow the conversion.
    const long long secs = static_cast<long long>(chr::sys_days{ymd}.time_since_epoch().count()) * 86400 +
                           hour * 3600LL + minute * 60LL + second - offset_minutes * 60LL;
    // The spare second leaves room for `nanos` to be added without overflow.
    constexpr long long kMaxSeconds = std::numeric_limits<long long>::max() / 1'000'000'000 - 1;
    if (secs > kMaxSeconds || secs < -kMaxSeconds) return std::nullopt;
    return Timestamp{chr::seconds{secs} + chr::nanoseconds{nanos}};
}

std::string day_stamp(Timestamp t) { return date_text(civil_utc(t)); }

std::string time_of_day(Timestamp t) { return time_text(civil_utc(t)); }

std::string local_date(Timestamp t) {
    const std::time_t secs = chr::system_clock::to_time_t(chr::floor<chr::seconds>(t));
    std::tm tm{};
    // When the local conversion fails, the UTC date stands in.
    if (::localtime_r(&secs, &tm) == nullptr) return day_stamp(t);
    return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string format_utc(Timestamp t, const char* strftime_pattern) {
    const std::time_t secs = chr::system_clock::to_time_t(chr::floor<chr::seconds>(t));
    std::tm tm{};
    if (::gmtime_r(&secs, &tm) == nullptr) return {};
    char buf[256];
    // `strftime` returns 0 when the result and its terminator do not fit in the buffer, so an
    // overlong result comes back empty, as a failed conversion does.
    const std::size_t n = std::strftime(buf, sizeof buf, strftime_pattern, &tm);
    return std::string(buf, n);
}

}  // namespace tolvo::clock
