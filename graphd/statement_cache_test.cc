#include "graphd/statement_cache.h"

#include <gtest/gtest.h>

namespace graphd {
namespace {

TEST(StatementCacheTest, SharesParsesAndStaysBounded) {
  StatementCache cache(2, 1 << 20);
  auto a = cache.Get("RETURN 1 AS x");
  auto again = cache.Get("RETURN 1 AS x");
  ASSERT_TRUE(a.ok() && again.ok());
  EXPECT_EQ(a->get(), again->get());
  EXPECT_FALSE(cache.Get("RETURN (").ok());
  EXPECT_FALSE(cache.Get("RETURN (").ok());  // errors are not kept as statements
  ASSERT_TRUE(cache.Get("RETURN 2 AS x").ok());
  auto b = cache.Get("RETURN 3 AS x");  // full: starts over
  ASSERT_TRUE(b.ok());
  auto a2 = cache.Get("RETURN 1 AS x");
  ASSERT_TRUE(a2.ok());
  EXPECT_NE(a->get(), a2->get());
  EXPECT_EQ(a2->get()->mode, ExecutionMode::kNormal);
}

TEST(StatementCacheTest, BoundedByBytes) {
  StatementCache cache(1000, 64 << 10);  // an entry of a few hundred bytes of text costs ~5 KiB
  auto statement = [](int i) { return "RETURN " + std::to_string(i) + std::string(300, ' ') + " AS x"; };
  auto first = cache.Get(statement(0));
  for (int i = 1; i < 20; ++i) ASSERT_TRUE(cache.Get(statement(i)).ok());
  // Twenty such entries do not fit in 64 KiB: the cache started over and parses the first anew.
  EXPECT_NE(first->get(), cache.Get(statement(0))->get());
  // A statement costing more than an eighth of the bound is never kept.
  const std::string large = "RETURN 1" + std::string(1000, ' ') + " AS x";
  EXPECT_NE(cache.Get(large)->get(), cache.Get(large)->get());
}

}  // namespace
}  // namespace graphd
