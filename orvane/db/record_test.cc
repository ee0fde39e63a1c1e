#include "orvane/db/record.h"

#include <gtest/gtest.h>

namespace orvane::db {
namespace {

TEST(RecordTest, GetAndAsMap) {
  Record r{{1, "two", 3.0}, {"a", "b", "a"}};
  struct Case {
    const char* key;
    dbtype::Value value;
    bool found;
  };
  const Case cases[] = {
      {"a", 1, true},  // the first of two columns named "a"
      {"b", "two", true},
      {"c", dbtype::Value(), false},
      {"A", dbtype::Value(), false},
  };
  for (const auto& c : cases) {
    auto [value, found] = r.Get(c.key);
    EXPECT_EQ(found, c.found) << c.key;
    EXPECT_EQ(value, c.value) << c.key;
  }
  // The later column wins in the map.
  EXPECT_EQ(r.AsMap(), (dbtype::Map{{"a", 3.0}, {"b", "two"}}));
}

TEST(RecordTest, ShortRecordsAreReadSafely) {
  Record r{{1}, {"a", "b"}};
  EXPECT_FALSE(r.Get("b").second);
  EXPECT_EQ(r.AsMap(), (dbtype::Map{{"a", 1}}));
}

}  // namespace
}  // namespace orvane::db
