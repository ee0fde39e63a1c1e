/*
 * Drives one Set through removal from an empty set, duplicate adds, sorted Values, a copy that
 * later removals leave alone, and union with another set and with itself; then checks that
 * SliceContains matches exactly, case included.
 */
#include "orvane/internal/collections/set.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvane::collections {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(SetTest, Operations) {
  Set s;
  EXPECT_THAT(s.Values(), IsEmpty());
  s.Remove("absent");
  EXPECT_THAT(s.Values(), IsEmpty());

  s.AddAll({"b", "a", "b"});
  s.Add("c");
  EXPECT_TRUE(s.Contains("a"));
  EXPECT_FALSE(s.Contains("d"));
  EXPECT_THAT(s.Values(), ElementsAre("a", "b", "c"));

  Set copy = s.Copy();
  s.RemoveAll({"a", "z"});
  EXPECT_THAT(s.Values(), ElementsAre("b", "c"));
  EXPECT_THAT(copy.Values(), ElementsAre("a", "b", "c"));

  Set other;
  other.AddAll({"c", "x"});
  s.Union(other);
  // Union with itself leaves the members as they were.
  s.Union(s);
  EXPECT_THAT(s.Values(), ElementsAre("b", "c", "x"));
  EXPECT_THAT(other.Values(), ElementsAre("c", "x"));
}

TEST(SliceContainsTest, Table) {
  EXPECT_FALSE(SliceContains({}, "utc"));
  EXPECT_TRUE(SliceContains({"patch", "utc"}, "utc"));
  EXPECT_FALSE(SliceContains({"UTC"}, "utc"));
}

}  // namespace
}  // namespace orvane::collections
