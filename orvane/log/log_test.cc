#include "orvane/log/log.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace orvane::log {
namespace {

// The counter is process-wide, so this binary holds the only test that takes ids.
TEST(NewIdTest, CountsFromOneWithoutDuplicatesAcrossThreads) {
  EXPECT_EQ(NewId(), "1");
  EXPECT_EQ(NewId(), "2");
  std::vector<std::vector<std::string>> taken(4);
  std::vector<std::thread> threads;
  for (auto& ids : taken) {
    threads.emplace_back([&ids] {
      for (int i = 0; i < 250; ++i) ids.push_back(NewId());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& ids : taken) all.insert(ids.begin(), ids.end());
  EXPECT_EQ(all.size(), 1000u);
  EXPECT_EQ(NewId(), "1003");
}

}  // namespace
}  // namespace orvane::log
