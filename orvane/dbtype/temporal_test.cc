/*
 * Checks the Duration text form over mixed-sign seconds and nanos, that Duration equality never
 * normalises, the text forms of Date, Time, LocalTime and LocalDateTime, and the zones and wall
 * clocks that their factories produce.
 */
#include "orvane/dbtype/temporal.h"

#include <gtest/gtest.h>

#include "orvane/dbtype/datetime.h"

namespace orvane::dbtype {
namespace {

struct DurationCase {
  Duration d;
  const char* text;
};

TEST(DurationTest, String) {
  // Trace of {0,0,90,-1}: 90 s splits into 1 minute and 30 s, then 30 s with -1 ns becomes
  // 29.999999999. Trace of {0,0,60,-1}: the seconds are 0, so no minute is borrowed and
  // "-0.000000001S" follows "1M".
  const DurationCase cases[] = {
      {{14, 3, 0, 0}, "P1Y2M3D"},
      {{-14, 0, 0, 0}, "P-1Y-2M"},
      {{0, 0, 3723, 0}, "PT1H2M3S"},
      {{0, 0, 60, 0}, "PT1M"},
      {{0, 0, 90, -1}, "PT1M29.999999999S"},
      {{0, 0, 0, -500000000}, "PT-0.5S"},
      {{0, 0, -5, 500000000}, "PT-4.5S"},
      {{0, 0, 0, 5}, "PT0.000000005S"},
      {{0, 1, 1, 0}, "P1DT1S"},
      {{0, 0, 60, -1}, "PT1M-0.000000001S"},
      {{0, 0, 0, 0}, "PT0S"},
      {{0, 0, 0, 1000000000}, "PT1S"},
      {{0, 0, 0, -1}, "PT-0.000000001S"},
      {{0, 0, 60, -30000000000}, "PT30S"},  // one minute and minus thirty seconds
      {{0, 0, -1, 500000000}, "PT-0.5S"},   // seconds -1 with positive nanos
      {{0, 0, -90, 0}, "PT-1M-30S"},
      {{0, 0, 5, -250000000}, "PT4.75S"},
      {{12, 0, 0, 0}, "P1Y"},
      {{0, -3, 0, 0}, "P-3D"},
      {{0, 0, 7200, 0}, "PT2H"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.d.String(), c.text)
        << c.d.Months << " " << c.d.Days << " " << c.d.Seconds << " " << c.d.Nanos;
  }
}

TEST(DurationTest, EqualComparesFieldsWithoutNormalising) {
  // One month and thirty days differ, and so do one second and 10^9 nanoseconds, because the
  // fields are compared as stored.
  EXPECT_FALSE((Duration{1, 0, 0, 0}).Equal(Duration{0, 30, 0, 0}));
  EXPECT_FALSE((Duration{0, 0, 1, 0}).Equal(Duration{0, 0, 0, 1000000000}));
  EXPECT_TRUE((Duration{1, 2, 3, 4}).Equal(Duration{1, 2, 3, 4}));
}

TEST(TemporalTest, Strings) {
  Zone plus_one = Zone::Fixed(3600);
  DateTime noon_utc = DateTime::FromCivil(2024, 3, 7, 12, 0, 0, 0, Zone());
  struct Case {
    std::string got;
    const char* want;
  };
  // The year is padded to at least four digits but never cut, so 33 prints "0033" and 12345 keeps
  // five digits. 43509000000000 ns is 12 h 5 min 9 s.
  const Case cases[] = {
      {Date(DateTime::FromCivil(2024, 3, 7, 0, 0, 0, 0, Zone())).String(), "2024-03-07"},
      {Date::FromEpochDays(-1).String(), "1969-12-31"},
      {Date::FromEpochDays(0).String(), "1970-01-01"},
      {Date(DateTime::FromCivil(33, 1, 2, 0, 0, 0, 0, Zone())).String(), "0033-01-02"},
      {Date(DateTime::FromCivil(12345, 1, 2, 0, 0, 0, 0, Zone())).String(), "12345-01-02"},
      {LocalTime(noon_utc).String(), "12:00:00"},
      {LocalTime(DateTime::FromCivil(2024, 3, 7, 12, 5, 9, 500000000, Zone())).String(),
       "12:05:09.5"},
      {LocalTime(DateTime::FromCivil(2024, 3, 7, 12, 5, 9, 1, Zone())).String(),
       "12:05:09.000000001"},
      {Time(noon_utc).String(), "12:00:00Z"},
      {Time::FromNanosOfDay(43509000000000, 3600).String(), "12:05:09+01:00"},
      {Time::FromNanosOfDay(0, -(5 * 3600 + 30 * 60)).String(), "00:00:00-05:30"},
      {Time(DateTime::FromCivil(1970, 1, 1, 12, 5, 9, 0, plus_one)).String(), "12:05:09+01:00"},
      {LocalDateTime(DateTime::FromCivil(2024, 3, 7, 12, 5, 9, 250000000, Zone())).String(),
       "2024-03-07T12:05:09.25"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(TemporalTest, DecodedFormsHoldTheirZones) {
  Time t = Time::FromNanosOfDay(0, 3600);
  // FromNanosOfDay uses the fixed zone named "Offset".
  EXPECT_EQ(t.GetTime().zone().name(), "Offset");
  EXPECT_EQ(t.GetTime().Offset(), 3600);
  // The wall clock is midnight, although the instant is -3600 s.
  EXPECT_EQ(t.GetTime().WallClockNanosOfDay(), 0);

  // The wall clock holds the input, so the text reads 01:00:00 and the nanos of day come back
  // unchanged.
  LocalTime lt = LocalTime::FromNanosOfDay(3600000000000);
  EXPECT_EQ(lt.String(), "01:00:00");
  EXPECT_EQ(lt.GetTime().WallClockNanosOfDay(), 3600000000000);

  // 86400 + 3600 wall seconds is 1970-01-02 01:00 with 5 ns.
  LocalDateTime ldt = LocalDateTime::FromWallClock(86400 + 3600, 5);
  EXPECT_EQ(ldt.String(), "1970-01-02T01:00:00.000000005");
  EXPECT_EQ(ldt.GetTime().WallClockSeconds(), 86400 + 3600);

  Date d = Date::FromEpochDays(19789);
  EXPECT_EQ(d.GetTime().WallClockDays(), 19789);
  // A Date sits at midnight UTC, so its instant is days times 86400.
  EXPECT_EQ(d.GetTime().unix_seconds(), 19789 * 86400);
}

}  // namespace
}  // namespace orvane::dbtype
