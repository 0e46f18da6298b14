/*
 * Checks the conversion between nanosecond timestamps and text in both directions, along with the
 * date, time and pattern formats built on the same timestamps. Most expected values are fixed
 * instants made from Unix seconds, so the results do not depend on when the tests run. The time
 * zone test changes the TZ variable of the whole process and must put it back before it ends.
 */
#include "clock.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace tolvo::clock {
namespace {

using namespace std::chrono;

// The nanoseconds are added forwards even before the epoch: time_at(-1, 500'000'000) is half a
// second before 1970, not one and a half.
Timestamp time_at(long long seconds, long long nanos = 0) {
    return Timestamp{nanoseconds{seconds * 1'000'000'000LL + nanos}};
}

TEST(ClockTest, Rfc3339UsesTheShortestExactFraction) {
    struct Case {
        long long nanos;
        std::string text;
    };
    // The fraction grows in groups of three digits: 120'000 ns needs microseconds and prints as
    // .000120, with its trailing zero kept.
    const Case cases[] = {
        {0, "2026-12-17T04:46:05Z"},
        {500'000'000, "2026-12-17T04:46:05.500Z"},
        {1'000'000, "2026-12-17T04:46:05.001Z"},
        {120'000, "2026-12-17T04:46:05.000120Z"},
        {1, "2026-12-17T04:46:05.000000001Z"},
        {999'999'999, "2026-12-17T04:46:05.999999999Z"},
    };
    const long long base = 1797482765;  // 2026-12-17T04:46:05Z
    for (const auto& c : cases) {
        EXPECT_EQ(rfc3339(time_at(base, c.nanos)), c.text);
        EXPECT_EQ(rfc3339_seconds(time_at(base, c.nanos)), "2026-12-17T04:46:05Z");
        EXPECT_EQ(parse_rfc3339(c.text), time_at(base, c.nanos)) << c.text;
    }
}

TEST(ClockTest, DatesBeforeTheEpochAndLeapDays) {
    EXPECT_EQ(rfc3339(time_at(-1, 500'000'000)), "1969-12-31T23:59:59.500Z");
    EXPECT_EQ(rfc3339(time_at(951782400)), "2000-02-29T00:00:00Z");
    // This is 86399 seconds after the midnight above, the last second of the leap day.
    EXPECT_EQ(day_stamp(time_at(951868799)), "2000-02-29");
    EXPECT_EQ(time_of_day(time_at(951868799)), "23:59:59");
}

TEST(ClockTest, ParsingAcceptsOffsetsAndRefusesNonsense) {
    const auto utc = parse_rfc3339("2026-01-02T03:04:05Z");
    ASSERT_TRUE(utc);
    EXPECT_EQ(parse_rfc3339("2026-01-02T05:04:05+02:00"), utc);
    // The offset is subtracted: 23:34:05 plus three and a half hours is 03:04:05 on the next day.
    EXPECT_EQ(parse_rfc3339("2026-01-01T23:34:05-03:30"), utc);
    EXPECT_EQ(parse_rfc3339("2026-01-02t03:04:05z"), utc);
    EXPECT_EQ(parse_rfc3339("2026-01-02 03:04:05Z"), utc);
    // The ends of the span still read exactly.
    EXPECT_EQ(parse_rfc3339("2262-04-11T23:47:15Z"), time_at(9223372035));
    // A signed 64-bit count of nanoseconds reaches about 9223372036.85 seconds either way, so
    // these whole seconds just fit.
    EXPECT_EQ(parse_rfc3339("1677-09-21T00:12:45Z"), time_at(-9223372035));
    for (const char* bad :
         {"", "2026-01-02", "2026-01-02T03:04:05", "2026-02-30T00:00:00Z", "2026-13-01T00:00:00Z",
          "2026-01-02T24:00:00Z", "2026-01-02T03:04:05.Z", "2026-01-02T03:04:05.1234567891Z", "2026-01-02T03:04:05Z ",
          "2026-1-02T03:04:05Z", "2026-01-02T03:04:05+0200",
          // outside the nanosecond clock's years (1677 to 2262): refused, not wrapped
          "9999-12-31T23:59:59Z", "2262-04-12T00:00:00Z", "1677-09-21T00:00:00Z", "0000-01-01T00:00:00Z"}) {
        EXPECT_FALSE(parse_rfc3339(bad)) << bad;
    }
}

TEST(ClockTest, LocalDateFollowsTheTimeZone) {
    const char* old = std::getenv("TZ");
    // The value is copied because setenv may invalidate the pointer. Later old only tells whether
    // TZ was set at all, so that an unset variable is not restored as an empty one.
    const std::string saved = old ? old : "";
    ::setenv("TZ", "Pacific/Kiritimati", 1);  // UTC+14
    ::tzset();
    const Timestamp t = time_at(1797482765);  // 2026-12-17T04:46:05Z
    EXPECT_EQ(local_date(t), "2026-12-17");
    // Eleven hours later it is 15:46 in UTC but 05:46 on the 18th at UTC+14.
    EXPECT_EQ(local_date(time_at(1797482765 + 11 * 3600)), "2026-12-18");
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    EXPECT_EQ(local_date(t), day_stamp(t));
    if (old) ::setenv("TZ", saved.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
}

TEST(ClockTest, FormatUtcAndNow) {
    EXPECT_EQ(format_utc(time_at(1797482765), "repos.retired-%Y%m%dT%H%M%SZ"), "repos.retired-20261217T044605Z");
    const auto before = system_clock::now();
    const Timestamp n = now();
    EXPECT_GE(n, time_point_cast<nanoseconds>(before));
    EXPECT_LT(n - time_point_cast<nanoseconds>(before), seconds(5));
}

}  // namespace
}  // namespace tolvo::clock
