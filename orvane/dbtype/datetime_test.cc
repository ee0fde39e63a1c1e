/*
 * Checks how Zone values are looked up and compared, how DateTime text comes out across UTC, fixed
 * and named zones (including skipped and repeated wall times), and that day counts survive a round
 * trip through the calendar helpers.
 */
#include "orvane/dbtype/datetime.h"

#include <gtest/gtest.h>

namespace orvane::dbtype {
namespace {

TEST(ZoneTest, NamedZones) {
  auto berlin = Zone::Named("Europe/Berlin");
  ASSERT_TRUE(berlin.ok());
  EXPECT_EQ(berlin->name(), "Europe/Berlin");
  EXPECT_FALSE(berlin->is_fixed());
  // Two lookups of one name compare equal because equality compares the interned name record and
  // the offset, and a name is interned only once.
  EXPECT_EQ(*berlin, *Zone::Named("Europe/Berlin"));

  // "UTC" is the built-in zone, not the database's link to another name.
  auto utc = Zone::Named("UTC");
  ASSERT_TRUE(utc.ok());
  // The named lookup of "UTC" yields the same value as the default zone, so it compares equal to
  // Zone().
  EXPECT_EQ(*utc, Zone());
  EXPECT_EQ(utc->name(), "UTC");

  auto unknown = Zone::Named("Mars/Olympus");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Message(), "unknown time zone Mars/Olympus");
}

TEST(ZoneTest, FixedZonesCompareByNameAndOffset) {
  EXPECT_EQ(Zone::Fixed(3600), Zone::Fixed(3600, "Offset"));
  EXPECT_FALSE(Zone::Fixed(3600) == Zone::Fixed(7200));
  // Same offset but a different name means a different name record, so the zones differ.
  EXPECT_FALSE(Zone::Fixed(3600, "CET") == Zone::Fixed(3600));
  EXPECT_EQ(Zone::Fixed(3600, "CET").name(), "CET");
  EXPECT_EQ(Zone::Fixed(3600, "CET").Lookup(0).abbreviation, "CET");
}

TEST(DateTimeTest, InstantAndWallClock) {
  Zone berlin = *Zone::Named("Europe/Berlin");
  struct Case {
    DateTime t;
    const char* text;
  };
  // Worked case: 1710000000 s is day 19791 plus 57600 s, which is 2024-03-09 16:00 UTC; CET adds
  // an hour. Nanoseconds outside 0..999999999 are carried, so (0, -1) becomes second -1 and
  // nanosecond 999999999, and 2500000000 ns becomes 2 s and ".5".
  const Case cases[] = {
      {DateTime(0, 0), "1970-01-01 00:00:00 +0000 UTC"},
      {DateTime(0, 0, Zone::Fixed(3600)), "1970-01-01 01:00:00 +0100 Offset"},
      {DateTime::FromWallClock(3600, 0, Zone::Fixed(3600)), "1970-01-01 01:00:00 +0100 Offset"},
      {DateTime(1710000000, 5, berlin), "2024-03-09 17:00:00.000000005 +0100 CET"},
      {DateTime(1720000000, 0, berlin), "2024-07-03 11:46:40 +0200 CEST"},
      {DateTime(-1, 999999999), "1969-12-31 23:59:59.999999999 +0000 UTC"},
      {DateTime(0, -1), "1969-12-31 23:59:59.999999999 +0000 UTC"},
      {DateTime(0, 2500000000), "1970-01-01 00:00:02.5 +0000 UTC"},
      // 02:30 does not exist in Berlin on 2024-03-31; placed with the offset before the change.
      {DateTime::FromCivil(2024, 3, 31, 2, 30, 0, 0, berlin), "2024-03-31 03:30:00 +0200 CEST"},
      // 02:30 exists twice on 2024-10-27; the earlier one is taken.
      {DateTime::FromCivil(2024, 10, 27, 2, 30, 0, 0, berlin), "2024-10-27 02:30:00 +0200 CEST"},
      {DateTime::FromCivil(2024, 13, 1, 0, 0, 0, 0, Zone()), "2025-01-01 00:00:00 +0000 UTC"},
      {DateTime::FromCivil(-1, 12, 31, 0, 0, 0, 0, Zone()), "-0001-12-31 00:00:00 +0000 UTC"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.t.String(), c.text);

  // The same instant in two zones: equal instants, unequal values.
  DateTime a(0, 0, Zone::Fixed(3600));
  // The wall clock 3600 in a +3600 zone is placed at instant 0, which is exactly the instant of a.
  DateTime b = DateTime::FromWallClock(3600, 0, Zone::Fixed(3600));
  EXPECT_EQ(a, b);
  EXPECT_TRUE(a.SameInstant(a.In(Zone())));
  // In keeps the instant but changes the zone, and operator== also compares zones.
  EXPECT_FALSE(a == a.In(Zone()));
}

TEST(DateTimeTest, CalendarRoundTrip) {
  // Day counts include -1 (1969-12-31), 59 (1970-03-01, across the end of February), 11016
  // (2000-02-29) and 19789 (2024-03-07).
  for (int64_t days : {-719468LL, -1LL, 0LL, 59LL, 60LL, 11016LL, 19789LL, 2932896LL}) {
    int64_t y;
    int m, d;
    CivilFromDays(days, &y, &m, &d);
    // Each day count must map to a date that maps back to the same count.
    EXPECT_EQ(DaysFromCivil(y, m, d), days);
  }
}

}  // namespace
}  // namespace orvane::dbtype
