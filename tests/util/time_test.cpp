/*
 * Checks Timestamp's RFC 3339 reading and writing: each accepted spelling of zone and separator
 * gives one instant, fractions keep nine digits, each refusal carries its own message, output uses
 * the fewest fraction digits, and leap seconds and far dates survive a round trip. It also checks
 * that now lies within the system clock readings taken around it.
 */
#include "util/time.hpp"

#include <gtest/gtest.h>

namespace velk::util {
namespace {

// 2024-05-01T12:00:00Z
constexpr std::int64_t kNoon = 1714564800;

TEST(Timestamp, ReadsZonesAndSeparatorsToOneInstant) {
  // Offsets are removed to reach UTC: 14:00 at +02:00 and 09:30 at -02:30 both give 12:00Z, and
  // lower-case t, z and utc, a space separator and an offset without a colon all parse the same.
  const char* texts[] = {
      "2024-05-01T12:00:00Z",      "2024-05-01t12:00:00z",      "2024-05-01 12:00:00UTC",
      "2024-05-01T12:00:00utc",    "2024-05-01T14:00:00+02:00", "2024-05-01T14:00:00+0200",
      "2024-05-01T09:30:00-02:30", "2024-05-01T12:00:00+00:00",
  };
  for (const char* text : texts) {
    auto t = Timestamp::parse_rfc3339(text);
    ASSERT_TRUE(t.has_value()) << text << ": " << t.error();
    EXPECT_EQ(*t, Timestamp(kNoon, 0)) << text;
  }
}

TEST(Timestamp, FractionKeepsNineDigits) {
  // Ten fraction digits are accepted but only nine are kept, giving 123456789 nanoseconds.
  auto t = Timestamp::parse_rfc3339("2024-05-01T12:00:00.1234567891Z");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->nanos(), 123456789u);
  // A single digit is scaled to nanoseconds: .5 gives 500000000.
  t = Timestamp::parse_rfc3339("2024-05-01T12:00:00.5Z");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->nanos(), 500000000u);
}

TEST(Timestamp, RefusesWithReasons) {
  struct Case {
    const char* text;
    const char* error;
  };
  // A full date and time without an offset is refused as not naming one instant, unlike "12:00",
  // which ends before its seconds; 2023-02-29 passes every field range but is not a real date; and
  // 0000-01-01T00:00:00+01:00 falls an hour before year 0000 in UTC.
  const Case cases[] = {
      {"2024-05-01T12:00:00", "input is not enough for a unique date and time"},
      {"2024-05-01", "input is not enough for a unique date and time"},
      {"2024-05-01T12:00", "premature end of input"},
      {"", "premature end of input"},
      {"2024-05-01X12:00:00Z", "input contains invalid characters"},
      {"2024-05-01T12:00:00Q", "input contains invalid characters"},
      {"2024-05-01T12:00:00Zjunk", "trailing input"},
      {"2024-13-01T12:00:00Z", "input is out of range"},
      {"2024-05-01T24:00:00Z", "input is out of range"},
      {"2024-05-01T12:00:61Z", "input is out of range"},
      {"2023-02-29T12:00:00Z", "no possible date and time matching input"},
      {"2024-05-01T12:00:00.Z", "input contains invalid characters"},
      {"2024-05-01T12:00:00+2:00", "input contains invalid characters"},
      // The UTC instant must keep a four-digit year, so that its text reads back.
      {"0000-01-01T00:00:00+01:00", "input is out of range"},
      {"9999-12-31T23:59:59-00:01", "input is out of range"},
  };
  for (const Case& c : cases) {
    auto t = Timestamp::parse_rfc3339(c.text);
    ASSERT_FALSE(t.has_value()) << c.text;
    EXPECT_EQ(t.error(), c.error) << c.text;
  }
}

TEST(Timestamp, WritesTheFewestFractionDigitsInBothForms) {
  struct Case {
    std::uint32_t nanos;
    const char* z_form;
    const char* offset_form;
  };
  // 2024-05-01T19:22:00
  const std::int64_t base = kNoon + 7 * 3600 + 22 * 60;
  // Fractions are written in groups of three digits, the shortest group that holds every nonzero
  // digit: 5,000,000 ns is .005, 250,000,000 ns keeps .250, 123,456,000 ns is .123456 and 1,500 ns
  // needs all nine.
  const Case cases[] = {
      {0, "2024-05-01T19:22:00Z", "2024-05-01T19:22:00+00:00"},
      {5'000'000, "2024-05-01T19:22:00.005Z", "2024-05-01T19:22:00.005+00:00"},
      {250'000'000, "2024-05-01T19:22:00.250Z", "2024-05-01T19:22:00.250+00:00"},
      {1'500, "2024-05-01T19:22:00.000001500Z", "2024-05-01T19:22:00.000001500+00:00"},
      {123'456'000, "2024-05-01T19:22:00.123456Z", "2024-05-01T19:22:00.123456+00:00"},
      {123'456'700, "2024-05-01T19:22:00.123456700Z", "2024-05-01T19:22:00.123456700+00:00"},
  };
  for (const Case& c : cases) {
    const Timestamp t(base, c.nanos);
    EXPECT_EQ(t.to_rfc3339_z(), c.z_form);
    EXPECT_EQ(t.to_rfc3339_offset(), c.offset_form);
    // Both written forms must parse back to the same Timestamp.
    EXPECT_EQ(Timestamp::parse_rfc3339(c.z_form), t);
    EXPECT_EQ(Timestamp::parse_rfc3339(c.offset_form), t);
  }
}

TEST(Timestamp, LeapSecondSurvivesARoundTrip) {
  // Second 60 parses, is flagged as a leap second and is written back as :60 instead of rolling
  // over into the next minute.
  auto t = Timestamp::parse_rfc3339("2016-12-31T23:59:60.5Z");
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(t->is_leap_second());
  EXPECT_EQ(t->to_rfc3339_z(), "2016-12-31T23:59:60.500Z");
  // Removing the offset keeps the leap second: 00:59:60 at +01:00 becomes 23:59:60 of the previous
  // day in UTC.
  auto shifted = Timestamp::parse_rfc3339("2017-01-01T00:59:60+01:00");
  ASSERT_TRUE(shifted.has_value());
  EXPECT_EQ(shifted->to_rfc3339_z(), "2016-12-31T23:59:60Z");
}

TEST(Timestamp, DatesFarFromTheEpoch) {
  // Covers the first and last four-digit years, an instant just before the epoch with all nine
  // fraction digits, and 29 February of 2000, a century year divisible by 400.
  for (const char* text : {"0000-01-01T00:00:00Z", "1969-12-31T23:59:59.999999999Z",
                           "9999-12-31T23:59:59Z", "2000-02-29T00:00:00Z"}) {
    auto t = Timestamp::parse_rfc3339(text);
    ASSERT_TRUE(t.has_value()) << text;
    EXPECT_EQ(t->to_rfc3339_z(), text);
  }
}

TEST(Timestamp, NowIsCloseToTheSystemClock) {
  const auto before = std::chrono::system_clock::now();
  const Timestamp t = Timestamp::now();
  const auto after = std::chrono::system_clock::now();
  // now must lie between two system clock readings taken around it, with its nanoseconds below one
  // second.
  EXPECT_LE(before, t.to_sys_time());
  EXPECT_LE(t.to_sys_time(), after);
  EXPECT_LT(t.nanos(), 1'000'000'000u);
}

}  // namespace
}  // namespace velk::util
