#include "graphd/statement_cache.h"

#include <gtest/gtest.h>

namespace graphd {
namespace {

TEST(StatementCacheTest, SharesParsesAndStaysBounded) {
  StatementCache cache(2);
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

}  // namespace
}  // namespace graphd
