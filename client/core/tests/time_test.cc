/*
 * Checks the conversions between nanosecond instants and RFC 3339 text in both directions, plus
 * the millisecond count since 1970. The formatter is pinned first against literal strings. Most
 * parser tests then lean on it, either by formatting the parsed instant and comparing text or by
 * feeding formatted text back in and comparing instants. Functions that read a clock get a
 * ManualClock, so their results are exact; the one test on the real clock can only check that its
 * text survives a parse and a second format.
 */
#include "core/time.h"

#include <gtest/gtest.h>

#include <vector>

namespace core {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// The date becomes midnight UTC in nanoseconds before the time of day is added, so that midnight
// must itself fit in 64 bits. The earliest date that works is 1677-09-22, which is why the
// range-edge cases give raw nanosecond counts instead of calling this.
SysNanos at(year_month_day date, nanoseconds in_day) { return SysNanos(sys_days(date)) + in_day; }

const auto kDay = 2025y / March / 1;
const auto kMorning = 9h + 5min + 7s;

TEST(FormatRfc3339, UsesTheShortestOfThreeFractionLengthsAndAlwaysPlusZeroOffset) {
  struct Case {
    nanoseconds fraction;
    const char* want;
  };
  const std::vector<Case> cases = {
      {0ns, "2025-03-01T09:05:07+00:00"},           {120ms, "2025-03-01T09:05:07.120+00:00"},
      {1ms, "2025-03-01T09:05:07.001+00:00"},       {123456us, "2025-03-01T09:05:07.123456+00:00"},
      {1us, "2025-03-01T09:05:07.000001+00:00"},    {120'000'001ns, "2025-03-01T09:05:07.120000001+00:00"},
      {1ns, "2025-03-01T09:05:07.000000001+00:00"}, {999'999'999ns, "2025-03-01T09:05:07.999999999+00:00"},
  };
  for (const auto& c : cases) {
    // The length follows from what divides the fraction: 120 ms is a whole number of milliseconds
    // and takes three digits, 123456 us takes six, and 120'000'001 ns needs all nine. A zero
    // fraction drops the point as well.
    EXPECT_EQ(format_rfc3339(at(kDay, kMorning + c.fraction)), c.want) << c.fraction.count() << " ns";
  }
}

TEST(FormatRfc3339, HandlesCalendarEdges) {
  EXPECT_EQ(format_rfc3339(SysNanos{}), "1970-01-01T00:00:00+00:00");
  // One nanosecond before the epoch has to round down to the previous day, leaving
  // 86'399'999'999'999 ns as the time of day. Division that truncates toward zero would stay on
  // 1970-01-01 with a negative time.
  EXPECT_EQ(format_rfc3339(SysNanos(-1ns)), "1969-12-31T23:59:59.999999999+00:00");
  EXPECT_EQ(format_rfc3339(at(2024y / February / 29, 23h + 59min + 59s)), "2024-02-29T23:59:59+00:00");
  EXPECT_EQ(format_rfc3339(at(2000y / December / 31, 0ns)), "2000-12-31T00:00:00+00:00");
}

TEST(NowRfc3339, ReadsTheGivenClock) {
  // The cast is needed because system_clock may tick more coarsely than nanoseconds, and chrono
  // does not narrow implicitly. The instant is a whole second, so nothing is lost.
  ManualClock clock(time_point_cast<system_clock::duration>(at(kDay, kMorning)));
  EXPECT_EQ(now_rfc3339(clock), "2025-03-01T09:05:07+00:00");
  clock.advance(120ms);
  EXPECT_EQ(now_rfc3339(clock), "2025-03-01T09:05:07.120+00:00");
}

TEST(NowRfc3339, RealClockTextParsesBack) {
  const std::string now = now_rfc3339();
  auto parsed = parse_rfc3339(now);
  ASSERT_TRUE(parsed) << now;
  // The current instant is unknown here, so the text is compared with itself after a round trip.
  EXPECT_EQ(format_rfc3339(*parsed), now);
}

TEST(UnixMillis, CountsWholeMillisecondsRoundingTowardThePast) {
  ManualClock clock(system_clock::time_point(1'700'000'000'123'456'789ns));
  // The remaining 456'789 ns are dropped, not rounded.
  EXPECT_EQ(unix_millis(clock), 1'700'000'000'123);
  EXPECT_EQ(to_unix_millis(SysNanos(1'999'999ns)), 1);
  // Rounding down gives -1 where plain integer division would give 0. The exact -1 ms below must
  // stay -1, so an implementation may not simply subtract one from every negative value.
  EXPECT_EQ(to_unix_millis(SysNanos(-1ns)), -1);
  EXPECT_EQ(to_unix_millis(SysNanos(-1ms)), -1);
}

TEST(ParseRfc3339, AcceptsEveryRfcFormAndGivesUtc) {
  struct Case {
    const char* text;
    const char* utc;
  };
  // The offset is subtracted to reach UTC, which can change the date: 00:30 at +23:59 is 00:31 on
  // the previous day, and 23:05:07 at -10:00 is 09:05:07 on the next. Short fractions are padded
  // on the right, so .1 means 100 ms, and digits past the ninth are cut off, so .123456789999 does
  // not round up to .123456790.
  const std::vector<Case> cases = {
      {"2025-03-01T09:05:07+00:00", "2025-03-01T09:05:07+00:00"},
      {"2025-03-01T09:05:07Z", "2025-03-01T09:05:07+00:00"},
      {"2025-03-01t09:05:07z", "2025-03-01T09:05:07+00:00"},
      {"2025-03-01 09:05:07Z", "2025-03-01T09:05:07+00:00"},
      {"2025-03-01T09:05:07-00:00", "2025-03-01T09:05:07+00:00"},
      {"2025-03-01T09:05:07.1Z", "2025-03-01T09:05:07.100+00:00"},
      {"2025-03-01T09:05:07.1234Z", "2025-03-01T09:05:07.123400+00:00"},
      {"2025-03-01T09:05:07.000000000Z", "2025-03-01T09:05:07+00:00"},
      {"2025-03-01T09:05:07.123456789999Z", "2025-03-01T09:05:07.123456789+00:00"},
      {"2025-03-01T10:35:07+01:30", "2025-03-01T09:05:07+00:00"},
      {"2025-02-28T23:05:07-10:00", "2025-03-01T09:05:07+00:00"},
      {"2025-03-01T00:30:00+23:59", "2025-02-28T00:31:00+00:00"},
      {"2024-02-29T12:00:00Z", "2024-02-29T12:00:00+00:00"},
      {"2000-02-29T12:00:00Z", "2000-02-29T12:00:00+00:00"},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.500+00:00"},
      {"2025-12-31T23:59:59.999Z", "2025-12-31T23:59:59.999+00:00"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_rfc3339(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message;
    EXPECT_EQ(format_rfc3339(*parsed), c.utc) << c.text;
  }
}

TEST(ParseRfc3339, RoundTripsFormattedText) {
  // The 1677 and 2262 entries are the first and last midnights that the nanosecond range can hold.
  const std::vector<SysNanos> times = {
      SysNanos{},
      at(kDay, kMorning),
      at(kDay, kMorning + 120ms),
      at(kDay, kMorning + 123456us),
      at(kDay, kMorning + 123456789ns),
      at(1677y / September / 22, 0ns),
      at(2262y / April / 11, 0ns),
      SysNanos(-1ns),
  };
  for (auto t : times) {
    const std::string text = format_rfc3339(t);
    auto parsed = parse_rfc3339(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, t) << text;
  }
}

// The first and last days of the 64-bit nanosecond range: the first day starts before the earliest
// instant, so a formatter working from whole days overflows there, and a parser that multiplies
// the whole seconds first refuses instants with a fraction that are still representable.
TEST(Rfc3339, EdgesOfTheNanosecondRangeFormatAndParseBack) {
  struct Case {
    const char* text;
    SysNanos instant;
    const char* formatted;
  };
  // SysNanos::min() lies 9'223'372'036.854775808 s before the epoch. Rounded down, its whole
  // second is -9'223'372'037, which does not fit as nanoseconds until the .145224192 fraction is
  // added back.
  const std::vector<Case> cases = {
      {"1677-09-21T00:12:43.145224192Z", SysNanos::min(), "1677-09-21T00:12:43.145224192+00:00"},
      {"1677-09-21T00:12:43.5Z", SysNanos(-9'223'372'036'500'000'000ns), "1677-09-21T00:12:43.500+00:00"},
      {"1677-09-21T01:12:43.999999999+01:00", SysNanos(-9'223'372'036'000'000'001ns),
       "1677-09-21T00:12:43.999999999+00:00"},
      {"1677-09-21T00:12:44Z", SysNanos(-9'223'372'036s), "1677-09-21T00:12:44+00:00"},
      {"2262-04-11T23:47:16.854775807Z", SysNanos::max(), "2262-04-11T23:47:16.854775807+00:00"},
      {"2262-04-11T23:47:16.5Z", SysNanos(9'223'372'036'500'000'000ns), "2262-04-11T23:47:16.500+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339(c.instant), c.formatted) << c.text;
    auto parsed = parse_rfc3339(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message;
    EXPECT_EQ(*parsed, c.instant) << c.text;
  }
  // The first and fourth texts miss the range by a single nanosecond. 00:12:43Z is refused
  // although the same second with .5 is accepted above, and the last text passes the end only once
  // its offset is applied, giving 23:47:17Z.
  for (const char* outside : {"1677-09-21T00:12:43.145224191Z", "1677-09-21T00:12:43Z", "1677-09-20T23:59:59.9Z",
                              "2262-04-11T23:47:16.854775808Z", "2262-04-11T23:47:17Z", "2262-04-11T22:47:17-01:00"}) {
    EXPECT_FALSE(parse_rfc3339(outside)) << outside;
  }
}

TEST(ParseRfc3339, RefusesMalformedAndOutOfRangeText) {
  const std::vector<const char*> refused = {
      "",
      "2025-03-01",
      "2025-03-01T09:05:07",        // no offset
      "2025-03-01T09:05:07+0000",   // offset without colon
      "2025-03-01T09:05:07+00",     // offset without minutes
      "2025-03-01T09:05:07+24:00",  // offset hour
      "2025-03-01T09:05:07+01:60",  // offset minute
      "2025-03-01T09:05:07.Z",      // point without digits
      "2025-03-01T09:05:07,5Z",     // comma fraction
      "2025-03-01T09:05Z",          // no seconds
      "2025-03-01T9:05:07Z",        // one-digit hour
      "25-03-01T09:05:07Z",         // two-digit year
      "+2025-03-01T09:05:07Z",
      "2025/03/01T09:05:07Z",
      "2025-03-01x09:05:07Z",
      "2025-03-01T09:05:07Z ",  // trailing text
      " 2025-03-01T09:05:07Z",
      "2025-03-01T09:05:07ZZ",
      "2025-02-30T00:00:00Z",  // no such day
      "2025-02-29T00:00:00Z",  // not a leap year
      "1900-02-29T00:00:00Z",  // century, not a leap year
      "2025-04-31T00:00:00Z",
      "2025-00-10T00:00:00Z",
      "2025-13-10T00:00:00Z",
      "2025-01-00T00:00:00Z",
      "2025-03-01T24:00:00Z",
      "2025-03-01T23:60:00Z",
      "2025-03-01T23:59:60Z",  // a leap second cannot be represented
      "2025-03-01T23:59:61Z",
      "0001-01-01T00:00:00Z",  // outside the nanosecond range
      "9999-12-31T23:59:59Z",
      "2025-03-01T09:05:0aZ",
  };
  for (const char* text : refused) {
    auto parsed = parse_rfc3339(text);
    // The streamed text is evaluated only when the assertion fails, which is when parsed holds a
    // value to format.
    ASSERT_FALSE(parsed) << text << " parsed as " << format_rfc3339(*parsed);
    // Syntax errors, impossible dates and out-of-range instants share one message, which repeats
    // the input unchanged, including surrounding spaces.
    EXPECT_EQ(parsed.error().message, std::string("invalid RFC 3339 time stamp: ") + text);
  }
}

}  // namespace
}  // namespace core
