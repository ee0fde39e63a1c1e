/*
 * Tests the home-database cache: NewCache's size check and prune batch, Get ignoring entries while
 * switched off, least-recently-used pruning driven by a fake clock, and the key ComputeKey builds
 * for each kind of identity. The pruning tests rely on each clock reading being one second later
 * than the last, so every Set and every Get hit stamps a distinct use time.
 */
#include "orvane/internal/homedb/cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "orvane/internal/errorutil/errors.h"

namespace orvane::homedb {
namespace {

using dbtype::Map;
using internal::auth::Token;

// A clock that moves one second forward on every reading, so entries get distinct use times.
struct TickingClock {
  // The counter is shared, so every clock made by Fn, and every copy of this struct, advances one
  // counter. The lambda holds its own reference, so it can outlive the TickingClock.
  std::shared_ptr<int64_t> ticks = std::make_shared<int64_t>(0);
  Cache::Clock Fn() const {
    auto t = ticks;
    return [t] { return base::Clock::time_point(std::chrono::seconds(++*t)); };
  }
};

// Builds a cache through NewCache, using its default clock when none is given, and reports a
// construction failure through the test.
std::shared_ptr<Cache> MustCache(int size, Cache::Clock clock = nullptr) {
  auto cache = NewCache(size, std::move(clock));
  EXPECT_TRUE(cache.ok()) << cache.error().Message();
  return *cache;
}

// The expected batches follow lround(0.01 * n * ln n), raised to at least 1. Zero and negative
// sizes must fail with a UsageError.
TEST(NewCacheTest, PruneFactorAndSizeCheck) {
  struct Case {
    int size;
    int prune_factor;
  } cases[] = {{1, 1}, {2, 1}, {100, 5}, {1000, 69}};
  for (const Case& c : cases) {
    EXPECT_EQ(MustCache(c.size)->prune_factor(), c.prune_factor) << c.size;
  }
  for (int bad : {0, -1}) {
    auto cache = NewCache(bad);
    ASSERT_FALSE(cache.ok());
    EXPECT_EQ(cache.error().Message(), "Maximum cache size must be greater than 0");
    EXPECT_NE(base::As<errorutil::UsageError>(cache.error()), nullptr);
  }
}

TEST(CacheTest, GetFindsNothingWhileSwitchedOff) {
  auto cache = MustCache(10);
  // Set stores even while the cache is switched off; only Get ignores the entry until
  // SetEnabled(true).
  cache->Set("basic:alice", "kiv");
  EXPECT_FALSE(cache->Get("basic:alice").second);
  cache->SetEnabled(true);
  EXPECT_EQ(cache->Get("basic:alice"), std::make_pair(std::string("kiv"), true));
  EXPECT_FALSE(cache->Get("basic:bob").second);
  cache->Set("basic:alice", "main");
  EXPECT_EQ(cache->Get("basic:alice").first, "main");
  cache->SetEnabled(false);
  EXPECT_FALSE(cache->IsEnabled());
  EXPECT_FALSE(cache->Get("basic:alice").second);
}

// Fills the cache to exactly the maximum. One more insert makes 1001 entries, and one prune drops
// 69 of them: k0 through k68, stamped by the first 69 clock readings.
TEST(CacheTest, DriverSizedCacheDropsPruneFactorOldestAtOnce) {
  TickingClock clock;
  auto cache = MustCache(DefaultCacheMaxSize, clock.Fn());
  cache->SetEnabled(true);
  for (int i = 0; i < DefaultCacheMaxSize; ++i) cache->Set("k" + std::to_string(i), "db");
  EXPECT_EQ(cache->size(), 1000u);
  cache->Set("k1000", "db");
  EXPECT_EQ(cache->size(), 932u);
  // The 69 oldest went; the newest stays.
  EXPECT_FALSE(cache->Get("k0").second);
  EXPECT_FALSE(cache->Get("k68").second);
  EXPECT_TRUE(cache->Get("k69").second);
  EXPECT_TRUE(cache->Get("k1000").second);
}

TEST(CacheTest, HitKeepsEntryThroughPruning) {
  TickingClock clock;
  // Size 3 gives lround(0.01 * 3 * ln 3) = 0, which is raised to 1.
  auto cache = MustCache(3, clock.Fn());  // prune factor 1
  cache->SetEnabled(true);
  cache->Set("a", "db-a");
  cache->Set("b", "db-b");
  cache->Set("c", "db-c");
  ASSERT_TRUE(cache->Get("a").second);  // now b is the least recently used
  // The ticks so far are a at 1, b at 2, c at 3, and the hit on a at 4. Inserting d at 5 makes 4
  // entries, and the prune drops b, the oldest at 2.
  cache->Set("d", "db-d");
  EXPECT_TRUE(cache->Get("a").second);
  EXPECT_FALSE(cache->Get("b").second);
  EXPECT_TRUE(cache->Get("c").second);
  EXPECT_TRUE(cache->Get("d").second);
  // Replacing an existing key never prunes.
  cache->Set("d", "other");
  EXPECT_EQ(cache->size(), 3u);
}

// The expected JSON keys appear in sorted order (credentials before scheme), nested maps included,
// so the rendering does not depend on the order entries were written in a case.
TEST(ComputeKeyTest, Table) {
  auto cache = MustCache(10);
  struct Case {
    const char* name;
    std::string impersonated;
    std::optional<Map> token;
    std::string key;
  } cases[] = {
      {"impersonation wins over any token", "alice",
       Map{{"scheme", "bearer"}, {"credentials", "secret"}}, "basic:alice"},
      {"impersonation without token", "alice", std::nullopt, "basic:alice"},
      {"driver's token manager", "", std::nullopt, "DEFAULT"},
      {"no scheme", "", Map{{"principal", "kiv"}},
       R"({"scheme":"unknown","tokens":{"principal":"kiv"}})"},
      {"scheme not a text", "", Map{{"scheme", 3}, {"credentials", "x"}},
       R"({"scheme":"unknown","tokens":{"credentials":"x","scheme":3}})"},
      {"none", "", Map{{"scheme", "none"}}, "none"},
      {"basic", "", Map{{"scheme", "basic"}, {"principal", "kiv"}, {"credentials", "pw"}},
       "basic:kiv"},
      {"basic without text principal", "", Map{{"scheme", "basic"}, {"principal", 7}}, "basic:"},
      {"bearer", "", Map{{"scheme", "bearer"}, {"credentials", "tok"}}, "bearer:tok"},
      {"bearer without text credentials", "", Map{{"scheme", "bearer"}, {"credentials", 1}},
       R"({"scheme":"unknown","tokens":{"credentials":1,"scheme":"bearer"}})"},
      {"kerberos", "", Map{{"scheme", "kerberos"}, {"credentials", "ticket"}}, "kerberos:ticket"},
      {"kerberos without credentials", "", Map{{"scheme", "kerberos"}},
       R"({"scheme":"unknown","tokens":{"scheme":"kerberos"}})"},
      {"other scheme keeps its name", "",
       Map{{"scheme", "custom"}, {"realm", "r"}, {"parameters", Map{{"b", true}, {"a", nullptr}}}},
       R"({"scheme":"custom","tokens":{"parameters":{"a":null,"b":true},"realm":"r","scheme":"custom"}})"},
  };
  for (const Case& c : cases) {
    std::optional<Token> token;
    // A missing token is passed as a null pointer, which gives "DEFAULT" unless a user is
    // impersonated.
    if (c.token) token = Token{*c.token};
    auto key = cache->ComputeKey(c.impersonated, token ? &*token : nullptr);
    ASSERT_TRUE(key.ok()) << c.name << ": " << key.error().Message();
    EXPECT_EQ(*key, c.key) << c.name;
  }
}

// NaN fails the finite check in ToJson, and a point has no case there, so both custom-scheme
// tokens produce an error instead of a key.
TEST(ComputeKeyTest, EntryWithoutJsonFormFails) {
  auto cache = MustCache(10);
  for (const Map& tokens :
       {Map{{"scheme", "custom"}, {"x", std::numeric_limits<double>::quiet_NaN()}},
        Map{{"scheme", "custom"}, {"x", dbtype::Point2D{}}}}) {
    Token token{tokens};
    auto key = cache->ComputeKey("", &token);
    EXPECT_FALSE(key.ok());
  }
}

}  // namespace
}  // namespace orvane::homedb
