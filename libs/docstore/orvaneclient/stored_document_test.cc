/*
 * Tests rebuildDocument: the name with and without a requested path, both times as instants
 * whatever their zone, only non-system properties as fields, and the error text for each missing
 * or mistyped time.
 */
#include "libs/docstore/orvaneclient/stored_document.h"

#include <gtest/gtest.h>

namespace orvaneclient {
namespace {

namespace dbtype = orvane::dbtype;

// Every test time carries 250 nanoseconds, so a conversion that dropped the nanosecond part would
// fail.
dbtype::DateTime At(int64_t seconds, dbtype::Zone zone = dbtype::Zone::UTC()) {
  return dbtype::DateTime(seconds, 250, zone);
}

// The instant that At(seconds) stands for in any zone.
docstoredata::Timestamp Instant(int64_t seconds) {
  return docstoredata::Timestamp(std::chrono::seconds(seconds) + std::chrono::nanoseconds(250));
}

TEST(StoredDocumentTest, NameTimesAndFields) {
  const dbtype::Map props = {
      {"__store__", "s1"},
      {"__coll_path__", "stores/s1/col"},
      {"__id__", "doc1"},
      {"__create_time__", At(1000, dbtype::Zone::Fixed(7200))},
      {"__update_time__", At(2000)},
      {"title", "x"},
  };
  auto listed = rebuildDocument(props, std::nullopt);
  ASSERT_TRUE(listed.ok()) << listed.error().Message();
  EXPECT_EQ((*listed)->Name, "stores/s1/col/doc1");
  EXPECT_EQ((*listed)->CreateTime, Instant(1000));  // the same instant, whatever the zone
  EXPECT_EQ((*listed)->UpdateTime, Instant(2000));
  // Of the six properties only "title" is not reserved, so it is the single field.
  ASSERT_EQ((*listed)->Fields.size(), 1u);
  EXPECT_EQ(docstoredata::GetStringValue((*listed)->Fields.at("title")), "x");

  auto by_path = rebuildDocument(props, "stores/s1/col/requested");
  ASSERT_TRUE(by_path.ok());
  EXPECT_EQ((*by_path)->Name, "stores/s1/col/requested");

  // The collection path removed and a non-text id both read as empty text, giving the name "/".
  dbtype::Map untexted = props;
  untexted.erase("__coll_path__");
  untexted["__id__"] = 5;
  EXPECT_EQ((*rebuildDocument(untexted, std::nullopt))->Name, "/");
}

TEST(StoredDocumentTest, MissingOrMistypedTimes) {
  struct Case {
    dbtype::Map props;
    std::string want;
  } cases[] = {
      {{{"__update_time__", At(1)}}, "failed to get \"__create_time__\" from map"},
      {{{"__create_time__", At(1)}}, "failed to get \"__update_time__\" from map"},
      {{{"__create_time__", "2024-01-01"}, {"__update_time__", At(1)}},
       "failed to cast \"__create_time__\" to expected type"},
      {{{"__create_time__", At(1)}, {"__update_time__", dbtype::LocalDateTime()}},
       "failed to cast \"__update_time__\" to expected type"},
  };
  for (const Case& c : cases) {
    // A single-entry map, or one with a mistyped time, must fail with exactly the message of the
    // first bad time.
    auto got = rebuildDocument(c.props, std::nullopt);
    ASSERT_FALSE(got.ok()) << c.want;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace orvaneclient
