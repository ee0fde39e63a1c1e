/*
 * Tests the token forms, the static manager, and the bearer manager that caches a provider's
 * expiring token. Fixture builds a manager whose provider counts its calls and names each token
 * after that count, and whose clock the test moves by hand. Call counts therefore show when the
 * cache refreshes. The cases check that expiry counts only strictly after the expiry time, and
 * that a provider error is passed through and not cached. They also check that a security error
 * clears only the cached token it names, and that an ended context fails to get the lock instead
 * of waiting.
 */
#include "orvane/auth/auth.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "orvane/auth/bearer_token_manager.h"
#include "orvane/internal/racing/mutex.h"

namespace orvane::auth {
namespace {

using std::chrono::system_clock;
using namespace std::chrono_literals;

TEST(TokenTest, Forms) {
  EXPECT_EQ(NoAuth().Tokens, (dbtype::Map{{"scheme", "none"}}));
  EXPECT_EQ(BasicAuth("kiv", "pw").Tokens,
            (dbtype::Map{{"scheme", "basic"}, {"principal", "kiv"}, {"credentials", "pw"}}));
  EXPECT_EQ(BearerAuth("tok").Tokens, (dbtype::Map{{"scheme", "bearer"}, {"credentials", "tok"}}));
}

TEST(StaticTokenManagerTest, HandsOutItsTokenAndHandlesNothing) {
  base::Context ctx;
  auto manager = StaticTokenManager(BasicAuth("kiv", "pw"));
  EXPECT_EQ(*manager->GetAuthToken(ctx), BasicAuth("kiv", "pw"));
  auto err = std::make_shared<db::OrvaneError>("Orv.ClientError.Security.TokenExpired", "x");
  // A static manager handles no security error, not even TokenExpired, so it answers false rather
  // than an error.
  EXPECT_FALSE(*manager->HandleSecurityException(ctx, BasicAuth("kiv", "pw"), err));
}

// A provider handing out numbered bearer tokens with a chosen expiry, and a settable clock.
struct Fixture {
  // The cases set expiries relative to this instant, so an offset of -1s gives an expiry at 999s.
  system_clock::time_point now = system_clock::time_point(1000s);
  std::optional<system_clock::time_point> expiry;
  base::Error fail;
  int calls = 0;

  std::shared_ptr<TokenManager> Manager() {
    return BearerTokenManager(
        [this](const base::Context&) -> base::Result<ExpiringToken> {
          ++calls;
          if (fail) return fail;
          // The first fetch yields t1 and the next yields t2, so a returned token shows which
          // fetch produced it.
          return ExpiringToken{BearerAuth("t" + std::to_string(calls)), expiry};
        },
        [this] { return now; });
  }
};

TEST(BearerTokenManagerTest, RefreshOnlyStrictlyAfterExpiry) {
  base::Context ctx;
  struct Case {
    const char* name;
    std::optional<std::chrono::seconds> expires_in;  // relative to the clock; none: never
    int calls_after_three_gets;
  } cases[] = {
      {"never expires", std::nullopt, 1},
      {"expires at this instant", 0s, 1},
      {"expired a second ago", -1s, 3},
      {"expires later", 60s, 1},
  };
  // With now at 1000s, an expiry of 999s lies behind now on every get, so all three gets call the
  // provider. An expiry of exactly 1000s is not past, since the manager refreshes only when now >
  // expiry, so one fetch serves all three gets.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.expires_in) f.expiry = f.now + *c.expires_in;
    auto manager = f.Manager();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(manager->GetAuthToken(ctx).ok());
    EXPECT_EQ(f.calls, c.calls_after_three_gets);
  }

  // Moving the clock past a future expiry refreshes once.
  Fixture f;
  f.expiry = f.now + 60s;
  auto manager = f.Manager();
  EXPECT_EQ(*manager->GetAuthToken(ctx), BearerAuth("t1"));
  f.now += 61s;
  // At 1061s the old expiry of 1060s has passed, so the next get refetches. The new expiry of
  // 1121s keeps t2 valid for the get after it.
  f.expiry = f.now + 60s;
  EXPECT_EQ(*manager->GetAuthToken(ctx), BearerAuth("t2"));
  EXPECT_EQ(*manager->GetAuthToken(ctx), BearerAuth("t2"));
}

TEST(BearerTokenManagerTest, ProviderFailureIsReturnedAndNothingCached) {
  base::Context ctx;
  Fixture f;
  f.fail = base::New("identity provider down");
  auto manager = f.Manager();
  auto token = manager->GetAuthToken(ctx);
  ASSERT_FALSE(token.ok());
  EXPECT_TRUE(token.error() == f.fail);
  f.fail = base::Error();
  // The failed fetch left nothing cached, so this get calls the provider a second time and
  // receives t2.
  EXPECT_EQ(*manager->GetAuthToken(ctx), BearerAuth("t2"));
  EXPECT_EQ(f.calls, 2);
}

TEST(BearerTokenManagerTest, HandleSecurityException) {
  auto server = [](const char* code) {
    return std::make_shared<const db::OrvaneError>(code, "refused");
  };
  base::Context live;
  auto [ended, cancel] = base::WithCancel(base::Context());
  // Cancelled before use, so any lock wait under this context fails at once.
  cancel();

  struct Case {
    const char* name;
    const char* code;
    bool same_token;  // the failing token is the cached one
    bool ended_context;
    bool handled;
    bool refreshed;  // the next GetAuthToken asks the provider
    std::string error;
  } cases[] = {
      {"expired cached token", "Orv.ClientError.Security.TokenExpired", true, false, true, true,
       ""},
      {"unauthorized cached token", "Orv.ClientError.Security.Unauthorized", true, false, true,
       true, ""},
      {"already refreshed by another caller", "Orv.ClientError.Security.TokenExpired", false, false,
       true, false, ""},
      {"code not handled", "Orv.ClientError.Security.Forbidden", true, false, false, false, ""},
      {"code not handled needs no lock", "Orv.ClientError.Security.Forbidden", true, true, false,
       false, ""},
      {"handled code under an ended context", "Orv.ClientError.Security.TokenExpired", true, true,
       false, false,
       "could not acquire lock in time when handling security exception in "
       "orvaneAuthTokenManager"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto manager = f.Manager();
    Token cached = *manager->GetAuthToken(live);
    // A different token models a connection that logged in before the cache moved on to t1. The
    // manager keeps t1 but still reports the code as handled.
    Token failing = c.same_token ? cached : BearerAuth("older");
    // Forbidden is rejected before the lock is tried, so even the ended context gets false without
    // an error.
    auto handled =
        manager->HandleSecurityException(c.ended_context ? ended : live, failing, server(c.code));
    if (c.error.empty()) {
      ASSERT_TRUE(handled.ok()) << handled.error().Message();
      EXPECT_EQ(*handled, c.handled);
    } else {
      ASSERT_FALSE(handled.ok());
      EXPECT_EQ(handled.error().Message(), c.error);
      EXPECT_NE(base::As<racing::LockTimeoutError>(handled.error()), nullptr);
    }
    // A second provider call here means the handling cleared the cache.
    ASSERT_TRUE(manager->GetAuthToken(live).ok());
    EXPECT_EQ(f.calls, c.refreshed ? 2 : 1);
  }
}

TEST(BearerTokenManagerTest, EndedContextCannotWaitForTheLock) {
  auto [ended, cancel] = base::WithCancel(base::Context());
  cancel();
  Fixture f;
  auto token = f.Manager()->GetAuthToken(ended);
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error().Message(),
            "could not acquire lock in time when getting token in orvaneAuthTokenManager");
  // The lock attempt fails before the provider could run.
  EXPECT_EQ(f.calls, 0);
}

TEST(BearerTokenManagerTest, WaiterGivesUpWhenItsContextEndsDuringARefresh) {
  std::mutex mu;
  std::condition_variable cv;
  bool in_provider = false;
  bool release = false;
  auto manager = BearerTokenManager([&](const base::Context&) -> base::Result<ExpiringToken> {
    std::unique_lock lock(mu);
    in_provider = true;
    cv.notify_all();
    // The provider blocks while the manager's lock is held, until the test sets release.
    cv.wait(lock, [&] { return release; });
    return ExpiringToken{BearerAuth("t"), std::nullopt};
  });

  std::thread refresher([&] { EXPECT_TRUE(manager->GetAuthToken(base::Context()).ok()); });
  {
    std::unique_lock lock(mu);
    // Waits until the refresher is inside the provider, so the waiter's GetAuthToken must contend
    // for the held lock.
    cv.wait(lock, [&] { return in_provider; });
  }
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::thread waiter([&, ctx = ctx] {
    auto token = manager->GetAuthToken(ctx);
    EXPECT_FALSE(token.ok());
  });
  // Whether the cancel lands before the waiter reaches TryLock or while it waits, its get must
  // fail.
  cancel();
  // Joining before release shows that the waiter returned while the refresh was still blocked.
  waiter.join();
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  refresher.join();
  // The refresher's token, which has no expiry, stayed cached.
  EXPECT_EQ(*manager->GetAuthToken(base::Context()), BearerAuth("t"));
}

}  // namespace
}  // namespace orvane::auth
