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

TEST(KeysTest, CopiesShareOneListAndCompareByNames) {
  const Keys keys(std::vector<std::string>{"a", "b"});
  Record first{{1, 2}, keys};
  Record second{{3, 4}, keys};
  EXPECT_TRUE(first.Keys.SharesNamesWith(second.Keys));
  // Equal names made apart are equal but not shared.
  const Keys other{"a", "b"};
  EXPECT_EQ(other, keys);
  EXPECT_FALSE(other.SharesNamesWith(keys));
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));
  const std::vector<std::string>& names = keys;
  EXPECT_EQ(names.size(), 2u);
  EXPECT_EQ(keys[1], "b");
  // No names: empty, and equal to any other empty keys.
  EXPECT_TRUE(Keys().empty());
  EXPECT_EQ(Keys(), Keys(std::vector<std::string>{}));
}

}  // namespace
}  // namespace orvane::db
