#include "orvane/internal/connector/resolve.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "orvane/internal/connector/dial.h"

namespace orvane::connector {
namespace {

using namespace std::chrono_literals;

// A name server that never answers until the test ends: each lookup counts itself, runs
// `on_call` and then blocks until Release.
class SilentServer {
 public:
  // Releases the lookups and waits until every one has returned.
  ~SilentServer() {
    Release();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return returned_ == calls; });
  }
  LookupFunc Lookup() {
    return [this](const std::string&, const std::string&)
               -> base::Result<std::vector<ResolvedAddress>> {
      ++calls;
      if (on_call) on_call();
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return released_; });
      ++returned_;
      cv_.notify_all();
      return base::New("lookup released");
    };
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

  std::atomic<int> calls{0};
  std::function<void()> on_call;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int returned_ = 0;
};

TEST(ResolverTest, SilentLookupEndsWithTheContext) {
  SilentServer dns;
  Resolver resolver(dns.Lookup(), 4);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  dns.on_call = cancel;  // the caller gives up while the lookup is under way
  auto found = resolver.Resolve(ctx, "graphd.kiv.test", "7687");
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error(), base::Canceled());
  EXPECT_EQ(dns.calls, 1);
}

TEST(ResolverTest, LookupsInFlightAreBounded) {
  SilentServer dns;
  Resolver resolver(dns.Lookup(), 1);
  {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    dns.on_call = cancel;
    EXPECT_FALSE(resolver.Resolve(ctx, "graphd.kiv.test", "7687").ok());
  }
  // The abandoned lookup still holds the only slot: the next caller waits for it within its own
  // deadline and starts no lookup.
  dns.on_call = nullptr;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 50ms);
  auto found = resolver.Resolve(ctx, "main.kiv.test", "7687");
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error(), base::DeadlineExceeded());
  EXPECT_EQ(dns.calls, 1);
  cancel();
}

TEST(ResolverTest, NumericHostsNeedNoLookup) {
  SilentServer dns;
  Resolver resolver(dns.Lookup(), 1);
  for (const char* host : {"127.0.0.1", "::1"}) {
    auto found = resolver.Resolve(base::Background(), host, "7687");
    ASSERT_TRUE(found.ok()) << host << ": " << found.error().Message();
    ASSERT_EQ(found->size(), 1u) << host;
    EXPECT_EQ((*found)[0].family, std::string(host) == "::1" ? AF_INET6 : AF_INET) << host;
  }
  EXPECT_EQ(dns.calls, 0);
}

TEST(ResolverTest, DialGivesUpOnASilentNameServer) {
  SilentServer dns;
  Resolver resolver(dns.Lookup(), 4);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  dns.on_call = cancel;
  base::Result<int> fd = Dial(ctx, "tcp", "graphd.kiv.test:7687", 5s, true, &resolver);
  ASSERT_FALSE(fd.ok());
  EXPECT_EQ(fd.error(), base::Canceled());
}

TEST(ResolverTest, SystemLookupFailureNamesTheHost) {
  auto found = SystemLookup("", "not-a-port");
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().Message().rfind("lookup : ", 0), 0u) << found.error().Message();
}

}  // namespace
}  // namespace orvane::connector
