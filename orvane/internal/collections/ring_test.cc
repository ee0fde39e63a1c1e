#include "orvane/internal/collections/ring.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>

namespace orvane::collections {
namespace {

// Mixed pushes at both ends and pops, across several growths and wrap-arounds, give the order a
// std::deque gives.
TEST(RingTest, KeepsTheOrderOfADeque) {
  Ring<std::string> ring;
  std::deque<std::string> want;
  int next = 0;
  for (int round = 0; round < 40; ++round) {
    for (int i = 0; i < round % 7 + 1; ++i) {
      std::string v = "kiv:" + std::to_string(next++);
      if (next % 5 == 0) {
        ring.push_front(v);
        want.push_front(v);
      } else {
        ring.push_back(v);
        want.push_back(v);
      }
    }
    for (int i = 0; i < round % 4 && !want.empty(); ++i) {
      ASSERT_EQ(ring.front(), want.front()) << "round " << round;
      ring.pop_front();
      want.pop_front();
    }
    ASSERT_EQ(ring.size(), want.size());
  }
  while (!want.empty()) {
    ASSERT_EQ(ring.front(), want.front());
    ring.pop_front();
    want.pop_front();
  }
  EXPECT_TRUE(ring.empty());
}

// A popped element lets go of what it held at once, not when its slot is used again.
TEST(RingTest, PopReleasesTheElement) {
  Ring<std::shared_ptr<int>> ring;
  auto held = std::make_shared<int>(1);
  ring.push_back(held);
  ring.push_back(std::make_shared<int>(2));
  EXPECT_EQ(held.use_count(), 2);
  ring.pop_front();
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(*ring.front(), 2);
}

}  // namespace
}  // namespace orvane::collections
