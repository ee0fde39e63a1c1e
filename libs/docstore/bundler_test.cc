/*
 * Tests a Bundler<int> that hands batches of added items to a handler, paced by a fake clock so no
 * test sleeps. A Recorder handler stores each batch under a mutex and signals a condition
 * variable, so tests can block until some number of batches are done or some number of handler
 * calls are in progress. A gated Recorder holds every call until Open, which lets tests observe
 * the handler limit and Flush waiting. Timing tests first wait until a thread sleeps on the fake
 * clock, then advance it in exact steps.
 */
#include "libs/docstore/bundler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "libs/docstore/docstoretest/fake_clock.h"

namespace docstore {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Records the batches a bundler hands over; a test can hold the handler until it opens the gate.
class Recorder {
 public:
  explicit Recorder(bool gated = false) : open_(!gated) {}

  Bundler<int>::Handler Handler() {
    // The lambda captures this, so each test declares the Recorder before the Bundler: the bundler
    // is destroyed first and may still call the handler then, as the destruction test expects.
    return [this](std::vector<int> batch) {
      std::unique_lock<std::mutex> lock(mu_);
      // The call counts as running before it waits at the gate, so max_running_ includes calls
      // held there; the notify wakes WaitForRunning.
      ++running_;
      max_running_ = std::max(max_running_, running_);
      changed_.notify_all();
      // Ungated, open_ starts true and this returns at once; gated, the call blocks until Open.
      changed_.wait(lock, [&] { return open_; });
      --running_;
      // A batch is recorded only once its call has passed the gate, so batches() lists finished
      // calls only.
      batches_.push_back(std::move(batch));
      changed_.notify_all();
    };
  }

  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  void WaitForBatches(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate is checked under the lock before sleeping, so a notify sent before this call
    // is not missed.
    changed_.wait(lock, [&] { return batches_.size() >= n; });
  }
  void WaitForRunning(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return running_ >= n; });
  }
  std::vector<std::vector<int>> batches() {
    std::lock_guard<std::mutex> lock(mu_);
    return batches_;
  }
  int max_running() {
    std::lock_guard<std::mutex> lock(mu_);
    return max_running_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_;
  int running_ = 0;
  int max_running_ = 0;
  std::vector<std::vector<int>> batches_;
};

// Batch sizes alone, for comparing against a list of counts.
std::vector<size_t> Sizes(const std::vector<std::vector<int>>& batches) {
  std::vector<size_t> sizes;
  for (const auto& b : batches) sizes.push_back(b.size());
  return sizes;
}

TEST(BundlerTest, CountThresholdAndFlushFormBatchesInOrder) {
  docstoretest::FakeClock clock;
  Recorder recorder;
  // With handler_limit 1 the calls run one at a time, so concatenating the batches must give 0..44
  // in order.
  Bundler<int> bundler({.count_threshold = 20, .handler_limit = 1}, recorder.Handler(), clock);
  for (int i = 0; i < 45; ++i) bundler.Add(i);
  // 45 items at threshold 20 make two full batches of 20; the remaining 5 wait for Flush.
  recorder.WaitForBatches(2);  // the two full batches go without a flush
  bundler.Flush();
  auto batches = recorder.batches();
  // ASSERT stops the test before the concatenation check when the split is wrong.
  ASSERT_THAT(Sizes(batches), ElementsAre(20, 20, 5));
  std::vector<int> all;
  for (const auto& b : batches) all.insert(all.end(), b.begin(), b.end());
  std::vector<int> want(45);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(all, want);
}

TEST(BundlerTest, PartialBatchIsHandedOverAfterTheDelay) {
  docstoretest::FakeClock clock;
  Recorder recorder;
  Bundler<int> bundler({.count_threshold = 20, .delay_threshold = std::chrono::seconds(1)},
                       recorder.Handler(), clock);
  bundler.Add(1);
  // Waits until one thread sleeps on the fake clock, so the advances below count from a timer
  // already started by item 1.
  clock.WaitForSleepers(1);
  clock.Advance(std::chrono::milliseconds(500));
  bundler.Add(2);
  bundler.Add(3);
  // 500 + 499 = 999 ms after item 1, just short of the one-second delay.
  clock.Advance(std::chrono::milliseconds(499));
  EXPECT_TRUE(recorder.batches().empty());
  // Items 2 and 3 join item 1's batch; the delay is not restarted by them.
  clock.Advance(std::chrono::milliseconds(1));  // one second after the first item
  recorder.WaitForBatches(1);
  EXPECT_THAT(recorder.batches(), ElementsAre(ElementsAre(1, 2, 3)));
}

TEST(BundlerTest, DelayCountsFromTheFirstItemOfEachBatch) {
  docstoretest::FakeClock clock;
  Recorder recorder;
  Bundler<int> bundler({.count_threshold = 2, .delay_threshold = std::chrono::seconds(1)},
                       recorder.Handler(), clock);
  bundler.Add(1);
  clock.WaitForSleepers(1);
  clock.Advance(std::chrono::milliseconds(900));
  bundler.Add(2);  // full: handed over at once
  recorder.WaitForBatches(1);
  bundler.Add(3);
  // The second batch's delay starts at item 3, so a further 100 ms reaches its full second.
  clock.Advance(std::chrono::milliseconds(900));  // 1.8 s after item 1, 0.9 s after item 3
  EXPECT_EQ(recorder.batches().size(), 1u);
  clock.Advance(std::chrono::milliseconds(100));
  recorder.WaitForBatches(2);
  EXPECT_THAT(recorder.batches(), ElementsAre(ElementsAre(1, 2), ElementsAre(3)));
}

TEST(BundlerTest, HandlerLimitBoundsConcurrentCalls) {
  docstoretest::FakeClock clock;
  Recorder recorder(/*gated=*/true);
  // Threshold 1 makes each Add its own batch: five calls, at most two at a time while the gate is
  // shut.
  Bundler<int> bundler({.count_threshold = 1, .handler_limit = 2}, recorder.Handler(), clock);
  for (int i = 0; i < 5; ++i) bundler.Add(i);
  recorder.WaitForRunning(2);
  recorder.Open();
  bundler.Flush();
  // Two calls were seen blocked together, and never more, so the limit was reached and held.
  EXPECT_EQ(recorder.max_running(), 2);
  // Calls run concurrently and may finish in any order, so only the set of batches is checked.
  EXPECT_THAT(recorder.batches(),
              UnorderedElementsAre(ElementsAre(0), ElementsAre(1), ElementsAre(2), ElementsAre(3),
                                   ElementsAre(4)));
}

TEST(BundlerTest, FlushWaitsForBatchesAlreadyRunning) {
  docstoretest::FakeClock clock;
  Recorder recorder(/*gated=*/true);
  Bundler<int> bundler({.count_threshold = 1, .handler_limit = 4}, recorder.Handler(), clock);
  bundler.Add(7);
  recorder.WaitForRunning(1);
  // Flush runs on its own thread because it must block until the gated call finishes; the gate
  // opens only after Flush has started.
  std::thread flusher([&] { bundler.Flush(); });
  recorder.Open();
  flusher.join();
  EXPECT_THAT(recorder.batches(), ElementsAre(ElementsAre(7)));
}

TEST(BundlerTest, FlushWithNothingQueuedReturnsAtOnce) {
  docstoretest::FakeClock clock;
  Recorder recorder;
  Bundler<int> bundler({.count_threshold = 20}, recorder.Handler(), clock);
  bundler.Flush();
  EXPECT_TRUE(recorder.batches().empty());
}

TEST(BundlerTest, DestructionHandsOverTheFormingBatch) {
  docstoretest::FakeClock clock;
  Recorder recorder;
  {
    Bundler<int> bundler({.count_threshold = 20, .handler_limit = 3}, recorder.Handler(), clock);
    bundler.Add(1);
    bundler.Add(2);
  }
  // Order inside the batch is not checked.
  EXPECT_THAT(recorder.batches(), ElementsAre(UnorderedElementsAre(1, 2)));
}

TEST(BundlerTest, ConcurrentAddsLoseNothing) {
  docstoretest::FakeClock clock;
  Recorder recorder;
  Bundler<int> bundler({.count_threshold = 20, .handler_limit = 8}, recorder.Handler(), clock);
  std::vector<std::thread> adders;
  for (int t = 0; t < 8; ++t) {
    // Eight threads times 250 items make 2000 distinct values; t * 1000 + i keeps each thread's
    // values apart.
    adders.emplace_back([&, t] {
      for (int i = 0; i < 250; ++i) bundler.Add(t * 1000 + i);
    });
  }
  for (auto& a : adders) a.join();
  bundler.Flush();
  size_t total = 0;
  for (const auto& b : recorder.batches()) {
    // No batch may exceed the count threshold of 20.
    EXPECT_LE(b.size(), 20u);
    total += b.size();
  }
  EXPECT_EQ(total, 2000u);
}

}  // namespace
}  // namespace docstore
