/*
 * Table test of NotificationConfig::ToMeta. Each case gives a filter, a negotiated version and the
 * exact map expected. Together the cases cover the key switch at 5.5, a Major above 5 and a 4.x
 * version. They also cover classifications winning over categories and either `none` flag yielding
 * an empty list. Severity is written beside the list.
 */
#include "orvane/internal/db/records.h"

#include <gtest/gtest.h>

#include "orvane/internal/db/connection.h"  // compiled here: the contract has no source of its own

namespace orvane::internal::db {
namespace {

using notifications::NotificationDisabledCategories;
using notifications::NotificationDisabledClassifications;

TEST(NotificationConfigTest, ToMeta) {
  const dbtype::List perf{"PERFORMANCE"};
  const dbtype::List hint{"HINT"};
  struct Case {
    const char* name;
    NotificationConfig config;
    orvane::db::ProtocolVersion version;
    dbtype::Map want;
  };
  // In "none on classifications" the categories still name HINT, yet the expected value is an
  // empty list under the classifications key, because the `none` flag of either filter wins over
  // any words.
  const Case cases[] = {
      {"empty", {}, {5, 5}, {}},
      {"severity", {"WARNING", {}, {}}, {5, 2}, {{"notifications_minimum_severity", "WARNING"}}},
      {"categories 5.4",
       {"", NotificationDisabledCategories({"PERFORMANCE"}, false), {}},
       {5, 4},
       {{"notifications_disabled_categories", perf}}},
      {"categories 5.5",
       {"", NotificationDisabledCategories({"PERFORMANCE"}, false), {}},
       {5, 5},
       {{"notifications_disabled_classifications", perf}}},
      {"categories 6.0",
       {"", NotificationDisabledCategories({"PERFORMANCE"}, false), {}},
       {6, 0},
       {{"notifications_disabled_classifications", perf}}},
      {"classifications 4.4",
       {"", {}, NotificationDisabledClassifications({"HINT"}, false)},
       {4, 4},
       {{"notifications_disabled_categories", hint}}},
      {"classifications replace categories",
       {"", NotificationDisabledCategories({"PERFORMANCE"}, false),
        NotificationDisabledClassifications({"HINT"}, false)},
       {5, 6},
       {{"notifications_disabled_classifications", hint}}},
      {"none on categories",
       {"OFF", NotificationDisabledCategories({"HINT"}, true), {}},
       {5, 2},
       {{"notifications_minimum_severity", "OFF"},
        {"notifications_disabled_categories", dbtype::List{}}}},
      {"none on classifications",
       {"", NotificationDisabledCategories({"HINT"}, false),
        NotificationDisabledClassifications({}, true)},
       {5, 7},
       {{"notifications_disabled_classifications", dbtype::List{}}}},
  };
  for (const auto& c : cases) {
    // The map starts with an unrelated entry, which is added to `want` as well. Equality then
    // shows that ToMeta leaves existing keys alone and adds nothing beyond the expected ones.
    dbtype::Map meta{{"db", "neo"}};
    c.config.ToMeta(meta, c.version);
    dbtype::Map want = c.want;
    want.emplace("db", "neo");
    EXPECT_EQ(meta, want) << c.name;
  }
}

}  // namespace
}  // namespace orvane::internal::db
