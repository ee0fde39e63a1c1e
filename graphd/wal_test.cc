// The transaction log's group commit: records logged while a flush is in progress share the next
// one, reach the file in the order they were logged, and all fail when their flush fails.
#include "graphd/wal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/crc.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace graphd {
namespace {

constexpr int kWaiters = 8;

// A flush hook whose first call blocks until released, and whose later calls succeed or fail
// as `later_ok` says; it counts its calls.
class GatedFlush {
 public:
  explicit GatedFlush(bool later_ok) : later_ok_(later_ok) {}

  LogOptions Options() {
    LogOptions options;
    options.flush = [this](int fd) {
      if (calls_.fetch_add(1) == 0) {
        entered_.set_value();
        release_.get_future().wait();
        return ::fdatasync(fd);
      }
      if (later_ok_) return ::fdatasync(fd);
      errno = EIO;
      return -1;
    };
    return options;
  }
  // Waits until the first flush has begun.
  void AwaitFirst() { entered_.get_future().wait(); }
  void ReleaseFirst() { release_.set_value(); }
  int calls() const { return calls_.load(); }

 private:
  const bool later_ok_;
  std::atomic<int> calls_{0};
  std::promise<void> entered_;
  std::promise<void> release_;
};

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("graphd_wal_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<Log> Open(LogOptions options, std::vector<std::string>* replayed = nullptr) {
    auto log = Log::Open(
        dir_.string(),
        [replayed](std::string_view payload) {
          if (replayed != nullptr) replayed->emplace_back(payload);
          return base::Error();
        },
        std::move(options));
    EXPECT_TRUE(log.ok()) << log.error().Message();
    return std::move(log).value();
  }

  // While a first commit's flush is held, kWaiters commits log their records and wait; then the
  // flush is let go. Returns each waiter's (offset, payload) and the result of its Sync.
  struct Waiter {
    uint64_t offset = 0;
    std::string payload;
    base::Error synced;
  };
  std::vector<Waiter> CommitDuringAFlush(Log& log, GatedFlush& flush, base::Error* first) {
    std::thread leader([&] { *first = log.Append("kiv-first"); });
    flush.AwaitFirst();
    std::vector<Waiter> waiters(kWaiters);
    std::latch logged(kWaiters);
    std::vector<std::thread> threads;
    for (int i = 0; i < kWaiters; ++i) {
      threads.emplace_back([&, i] {
        Waiter& w = waiters[i];
        w.payload = "kiv-" + std::to_string(i);
        base::Result<uint64_t> offset = log.Write(w.payload);
        logged.count_down();
        if (!offset.ok()) {
          w.synced = offset.error();
          return;
        }
        w.offset = *offset;
        w.synced = log.Sync(w.offset);
      });
    }
    logged.wait();
    flush.ReleaseFirst();
    leader.join();
    for (std::thread& t : threads) t.join();
    return waiters;
  }

  std::filesystem::path dir_;
};

TEST_F(LogTest, CommitsLoggedDuringAFlushShareTheNextInTheirOrder) {
  GatedFlush flush(/*later_ok=*/true);
  base::Error first;
  std::vector<Waiter> waiters;
  {
    std::unique_ptr<Log> log = Open(flush.Options());
    waiters = CommitDuringAFlush(*log, flush, &first);
  }
  ASSERT_FALSE(first) << first.Message();
  for (const Waiter& w : waiters) EXPECT_FALSE(w.synced) << w.synced.Message();
  EXPECT_EQ(flush.calls(), 2);  // the held one, then one for every waiter

  // The file holds the records in the order their offsets give.
  std::sort(waiters.begin(), waiters.end(),
            [](const Waiter& a, const Waiter& b) { return a.offset < b.offset; });
  std::vector<std::string> expected = {"kiv-first"};
  for (const Waiter& w : waiters) expected.push_back(w.payload);
  std::vector<std::string> replayed;
  Open({}, &replayed);
  EXPECT_EQ(replayed, expected);
}

// The frame's checksum is zip's CRC-32 of the payload, whatever its length: logs written before
// stay readable.
TEST_F(LogTest, RecordsCarryTheCrc32OfTheirPayload) {
  std::string long_payload;
  for (int i = 0; i < 1001; ++i) long_payload.push_back(static_cast<char>(i * 7));
  const std::string payloads[] = {"123456789", "kiv", long_payload};
  {
    std::unique_ptr<Log> log = Open({});
    for (const std::string& p : payloads) ASSERT_FALSE(log->Append(p));
  }
  std::ifstream in(dir_ / "graphd.log", std::ios::binary);
  for (const std::string& p : payloads) {
    char header[8];
    ASSERT_TRUE(in.read(header, sizeof(header)).good());
    uint32_t len, crc;
    std::memcpy(&len, header, 4);
    std::memcpy(&crc, header + 4, 4);
    std::string payload(len, '\0');
    ASSERT_TRUE(in.read(payload.data(), len).good());
    EXPECT_EQ(payload, p);
    boost::crc_32_type reference;
    reference.process_bytes(p.data(), p.size());
    EXPECT_EQ(crc, reference.checksum()) << p.size();
  }
}

TEST_F(LogTest, AFailedFlushFailsEveryCommitWaitingOnItAndEveryLaterOne) {
  GatedFlush flush(/*later_ok=*/false);
  std::unique_ptr<Log> log = Open(flush.Options());
  base::Error first;
  const std::vector<Waiter> waiters = CommitDuringAFlush(*log, flush, &first);
  EXPECT_FALSE(first) << first.Message();  // its own flush succeeded
  for (const Waiter& w : waiters) {
    ASSERT_TRUE(w.synced);
    EXPECT_NE(w.synced.Message().find("flush"), std::string::npos) << w.synced.Message();
  }
  EXPECT_EQ(flush.calls(), 2);  // one failed flush for all waiters, not one each

  EXPECT_TRUE(log->Append("kiv-later"));
  EXPECT_FALSE(log->Write("kiv-later").ok());
}

}  // namespace
}  // namespace graphd
