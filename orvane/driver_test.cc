#include "orvane/driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/format.h"
#include "orvane/direct_router.h"
#include "orvane/execute_query.h"
#include "orvane/internal/errorutil/errors.h"
#include "orvane/internal/errorutil/functions.h"
#include "orvane/log/testing/recording_logger.h"

namespace orvane {
namespace {

using internal::db::ReAuthToken;
using log::testing::RecordingLogger;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class FakePool : public internal::db::Pool {
 public:
  base::Result<std::shared_ptr<internal::db::Connection>> Borrow(base::DeferredDeadline&,
                                                                 internal::db::ServersFunc, bool,
                                                                 std::shared_ptr<log::BoltLogger>,
                                                                 std::chrono::nanoseconds,
                                                                 const ReAuthToken&) override {
    return base::Make<errorutil::PoolOutOfServers>();
  }
  void CleanUp(const base::Context&) override {}
  void Return(const base::Context&, std::shared_ptr<internal::db::Connection>) override {}
  void SetRouter(std::weak_ptr<internal::db::SessionRouter> router) override { router_ = router; }
  void Close(const base::Context&) override { ++closes; }

  std::shared_ptr<internal::db::SessionRouter> router() { return router_.lock(); }
  int closes = 0;

 private:
  std::weak_ptr<internal::db::SessionRouter> router_;
};

// A routing router that only remembers how it was made.
class FakeRouter : public DirectRouter {
 public:
  FakeRouter() : DirectRouter("") {}
  std::string address;
  internal::db::RoutersResolver resolver;
  internal::db::RoutingContext routing_context;
  std::chrono::nanoseconds idleness{};
};

// A session that records how it was made and answers VerifyAuthentication and Close as told.
class FakeSession : public Session {
 public:
  base::Error Close(const base::Context&) override { return close_err; }
  std::vector<std::string> LastBookmarks() override { return {}; }
  base::Result<ServerInfo> GetServerInfo(const base::Context&) override {
    if (verify_err) return verify_err;
    return ServerInfo("kiv:7687", "graphd/1.0", db::ProtocolVersion{5, 8});
  }
  base::Error VerifyAuthentication(const base::Context&) override { return verify_err; }
  // Not used by the driver's tests.
  base::Result<std::shared_ptr<ExplicitTransaction>> BeginTransaction(
      const base::Context&, const std::vector<TransactionConfigurer>&) override {
    return base::New("unused");
  }
  base::Result<std::any> ExecuteRead(const base::Context&, const ManagedTransactionWork&,
                                     const std::vector<TransactionConfigurer>&) override {
    return base::New("unused");
  }
  base::Result<std::any> ExecuteWrite(const base::Context&, const ManagedTransactionWork&,
                                      const std::vector<TransactionConfigurer>&) override {
    return base::New("unused");
  }
  base::Result<std::shared_ptr<Result>> Run(const base::Context&, const std::string&,
                                            const dbtype::Map&,
                                            const std::vector<TransactionConfigurer>&) override {
    return base::New("unused");
  }
  base::Result<std::any> ExecuteQueryRead(const base::Context&, const ManagedTransactionWork&,
                                          const std::vector<TransactionConfigurer>&) override {
    return base::New("unused");
  }
  base::Result<std::any> ExecuteQueryWrite(const base::Context&, const ManagedTransactionWork&,
                                           const std::vector<TransactionConfigurer>&) override {
    return base::New("unused");
  }

  ReAuthToken auth;
  SessionConfig config;
  std::shared_ptr<const SessionShared> shared;
  base::Error verify_err;
  base::Error close_err;
};

// Builds drivers over fakes and keeps what the driver handed them.
struct Harness {
  std::shared_ptr<FakePool> pool;
  std::shared_ptr<FakeRouter> router;
  std::optional<internal::db::Connector> connector;
  std::shared_ptr<const config::Config> pool_config;
  std::shared_ptr<homedb::Cache> pool_cache;
  std::shared_ptr<FakeSession> session;  // the last one made
  base::Error next_verify_err;
  base::Error next_close_err;
  std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();

  DriverServices Services() {
    DriverServices s;
    s.Transport.NewPool = [this](std::shared_ptr<const config::Config> config,
                                 internal::db::ConnectFunc, std::shared_ptr<log::Logger>,
                                 std::string, std::shared_ptr<homedb::Cache> cache) {
      pool = std::make_shared<FakePool>();
      pool_config = config;
      pool_cache = cache;
      return pool;
    };
    s.Transport.NewRouter =
        [this](std::string address, internal::db::RoutersResolver resolver,
               internal::db::RoutingContext context, std::shared_ptr<internal::db::SessionPool>,
               std::chrono::nanoseconds idleness, std::shared_ptr<log::Logger>, std::string) {
          router = std::make_shared<FakeRouter>();
          router->address = address;
          router->resolver = resolver;
          router->routing_context = context;
          router->idleness = idleness;
          return router;
        };
    s.Transport.NewConnectFunc = [this](internal::db::Connector c) {
      connector = c;
      return internal::db::ConnectFunc();
    };
    s.NewSession = [this](const base::Context&, std::shared_ptr<const SessionShared> shared,
                          std::optional<ReAuthToken> auth, SessionConfig config) {
      session = std::make_shared<FakeSession>();
      session->auth = auth ? *auth : shared->Auth;
      session->config = config;
      session->shared = shared;
      session->verify_err = next_verify_err;
      session->close_err = next_close_err;
      return session;
    };
    return s;
  }

  base::Result<std::shared_ptr<Driver>> New(std::string_view target,
                                            std::vector<Configurer> configurers = {},
                                            std::shared_ptr<auth::TokenManager> tm = nullptr) {
    auto log = logger;
    configurers.insert(configurers.begin(), [log](config::Config& c) { c.Log = log; });
    return NewDriverWithServices(target, std::move(tm), configurers, Services());
  }
};

TEST(NewDriverTest, EverySchemeBuildsAndClosesTwice) {
  struct Case {
    std::string target;
    std::string target_host;  // Target().host
    std::string address;      // what the pool and router are given
    std::string network;
    bool routing;
    bool encrypted;
    bool skip_verify;
  } cases[] = {
      {"bolt://kiv", "kiv:7687", "kiv:7687", "tcp", false, false, false},
      {"bolt+s://kiv:7000", "kiv:7000", "kiv:7000", "tcp", false, true, false},
      {"bolt+ssc://kiv", "kiv:7687", "kiv:7687", "tcp", false, true, true},
      {"bolt+unix:///tmp/x.sock", "", "/tmp/x.sock", "unix", false, false, false},
      {"orvane://kiv:9999", "kiv:9999", "kiv:9999", "tcp", true, false, false},
      {"orvane+s://kiv", "kiv:7687", "kiv:7687", "tcp", true, true, false},
      {"orvane+ssc://kiv", "kiv:7687", "kiv:7687", "tcp", true, true, true},
      {"bolt://[::1]", "[::1]:7687", "[::1]:7687", "tcp", false, false, false},
      {"bolt://kiv:", "kiv:7687", "kiv:7687", "tcp", false, false, false},
  };
  base::Context ctx;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Harness h;
    auto driver = h.New(c.target);
    ASSERT_TRUE(driver.ok()) << driver.error().Message();
    EXPECT_EQ((*driver)->Target().host, c.target_host);
    EXPECT_EQ((*driver)->IsEncrypted(), c.encrypted);
    ASSERT_TRUE(h.connector.has_value());
    EXPECT_EQ(h.connector->Network, c.network);
    EXPECT_EQ(h.connector->SkipEncryption, !c.encrypted);
    EXPECT_EQ(h.connector->SkipVerify, c.skip_verify);
    EXPECT_EQ(h.connector->RoutingContext.has_value(), c.routing);
    EXPECT_EQ(h.connector->Config, h.pool_config);
    if (c.routing) {
      ASSERT_NE(h.router, nullptr);
      EXPECT_EQ(h.router->address, c.address);
      EXPECT_EQ(h.pool->router(), h.router);
    } else {
      EXPECT_EQ(h.router, nullptr);
      auto direct = std::dynamic_pointer_cast<DirectRouter>(h.pool->router());
      ASSERT_NE(direct, nullptr);
      EXPECT_THAT(direct->Readers("kiv"), ElementsAre(c.address));
      EXPECT_THAT(*direct->GetOrUpdateWriters(ctx, nullptr, {}, {}, nullptr, nullptr),
                  ElementsAre(c.address));
      EXPECT_EQ(*direct->GetNameOfDefaultDatabase(ctx, {}, "", {}, nullptr), "");
    }
    EXPECT_EQ(h.pool_cache->max_size(), homedb::DefaultCacheMaxSize);
    EXPECT_FALSE(h.pool_cache->IsEnabled());

    EXPECT_FALSE((*driver)->Close(ctx));
    EXPECT_FALSE((*driver)->Close(ctx));
    EXPECT_EQ(h.pool->closes, 1);
    EXPECT_THAT(h.logger->Lines(), ElementsAre("info driver: Created { target: " + c.address + " }",
                                               "info driver: Closed"));
  }
}

TEST(NewDriverTest, RefusedTargets) {
  struct Case {
    std::string target;
    std::string error;
  } cases[] = {
      {"http://kiv", "URI scheme http is not supported"},
      {"orvane+unix:///tmp/x.sock", "URI scheme orvane+unix is not supported"},
      {"bolt+unix://kiv/tmp/x.sock", "Host part should be empty for scheme bolt+unix"},
      {"bolt://kiv?region=eu", "Routing context is not supported for URL scheme bolt"},
      {"bolt+s://kiv?region=eu", "Routing context is not supported for URL scheme bolt+s"},
      {"orvane://kiv?address=other", "Illegal key 'address' for routing context"},
      {"orvane://kiv?a=1&a=2", "Duplicated routing context key 'a'"},
      {"orvane://kiv?a=%20", "Empty routing context value for key 'a'"},
      {"orvane://kiv?a", "Empty routing context value for key 'a'"},
  };
  for (const Case& c : cases) {
    Harness h;
    auto driver = h.New(c.target);
    ASSERT_FALSE(driver.ok()) << c.target;
    EXPECT_EQ(driver.error().Message(), c.error) << c.target;
    EXPECT_NE(base::As<errorutil::UsageError>(driver.error()), nullptr) << c.target;
    EXPECT_EQ(h.pool, nullptr) << c.target;
  }
  // A parse failure comes back as the parser made it, not as a usage error.
  Harness h;
  auto driver = h.New("://kiv");
  ASSERT_FALSE(driver.ok());
  EXPECT_EQ(base::As<errorutil::UsageError>(driver.error()), nullptr);
}

TEST(NewDriverTest, RoutingContextFromQuery) {
  Harness h;
  auto driver = h.New("orvane://kiv?policy=eu&region=%20west%20");
  ASSERT_TRUE(driver.ok()) << driver.error().Message();
  internal::db::RoutingContext want{{"policy", "eu"}, {"region", "west"}, {"address", "kiv:7687"}};
  EXPECT_EQ(h.router->routing_context, want);
  EXPECT_EQ(h.connector->RoutingContext, want);
  // A pair that does not decode is skipped, as the form decoder does.
  Harness h2;
  ASSERT_TRUE(h2.New("orvane://kiv:1234?bad=%zz&ok=1").ok());
  EXPECT_EQ(h2.router->routing_context,
            (internal::db::RoutingContext{{"ok", "1"}, {"address", "kiv:1234"}}));
}

TEST(NewDriverTest, ResolverGetsTheTargetAndFormatsAddresses) {
  Harness h;
  std::vector<config::ServerAddress> seen;
  auto driver = h.New("orvane://kiv", {[&seen](config::Config& c) {
                        c.AddressResolver = [&seen](const config::ServerAddress& a) {
                          seen.push_back(a);
                          return std::vector<config::ServerAddress>{{"r1", "1"}, {"r2", "2"}};
                        };
                      }});
  ASSERT_TRUE(driver.ok());
  ASSERT_TRUE(h.router->resolver);
  EXPECT_THAT(h.router->resolver(), ElementsAre("r1:1", "r2:2"));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Hostname, "kiv");
  EXPECT_EQ(seen[0].Port, "7687");

  Harness without;
  ASSERT_TRUE(without.New("orvane://kiv").ok());
  EXPECT_FALSE(without.router->resolver);
}

TEST(NewDriverTest, ConfigurationDefaults) {
  Harness h;
  ASSERT_TRUE(h.New("orvane://kiv").ok());
  const config::Config& c = *h.pool_config;
  using namespace std::chrono_literals;
  EXPECT_EQ(c.MaxTransactionRetryTime, 30s);
  EXPECT_EQ(c.MaxConnectionPoolSize, 100);
  EXPECT_EQ(c.MaxConnectionLifetime, 1h);
  EXPECT_EQ(c.ConnectionAcquisitionTimeout, 60s);
  EXPECT_EQ(c.ConnectionLivenessCheckTimeout, std::chrono::nanoseconds::max());
  EXPECT_EQ(c.SocketConnectTimeout, 5s);
  EXPECT_TRUE(c.SocketKeepalive);
  EXPECT_THAT(c.UserAgent, ::testing::EndsWith("/6.0.0"));
  EXPECT_EQ(c.FetchSize, 0);
  EXPECT_EQ(c.ReadBufferSize, 8192);
  EXPECT_FALSE(c.TelemetryDisabled);
  EXPECT_EQ(h.router->idleness, std::chrono::nanoseconds::max());
}

TEST(NewDriverTest, ConfigurationNormalisationAndValidation) {
  using namespace std::chrono_literals;
  using std::chrono::nanoseconds;
  auto categories = [](config::Config& c) {
    c.NotificationsDisabledCategories =
        notifications::NotificationDisabledCategories({"HINT"}, false);
  };
  auto classifications = [](config::Config& c) {
    c.NotificationsDisabledClassifications =
        notifications::NotificationDisabledClassifications({"HINT"}, false);
  };
  struct Case {
    const char* name;
    std::vector<Configurer> configurers;
    std::string error;                                 // empty: accepted
    std::function<void(const config::Config&)> check;  // on success
  } cases[] = {
      {"pool size -5 becomes the largest 32-bit value",
       {[](config::Config& c) { c.MaxConnectionPoolSize = -5; }},
       "",
       [](const config::Config& c) { EXPECT_EQ(c.MaxConnectionPoolSize, 2147483647); }},
      {"pool size 0",
       {[](config::Config& c) { c.MaxConnectionPoolSize = 0; }},
       "Maximum connection pool cannot be 0",
       nullptr},
      {"negative retry time",
       {[](config::Config& c) { c.MaxTransactionRetryTime = -1ns; }},
       "Maximum transaction retry time cannot be smaller than 0",
       nullptr},
      {"retry time checked before pool size",
       {[](config::Config& c) {
         c.MaxConnectionPoolSize = 0;
         c.MaxTransactionRetryTime = -1s;
       }},
       "Maximum transaction retry time cannot be smaller than 0",
       nullptr},
      {"lifetime 0 means no limit",
       {[](config::Config& c) { c.MaxConnectionLifetime = 0s; }},
       "",
       [](const config::Config& c) { EXPECT_EQ(c.MaxConnectionLifetime, nanoseconds::max()); }},
      {"negative lifetime means no limit",
       {[](config::Config& c) { c.MaxConnectionLifetime = -3s; }},
       "",
       [](const config::Config& c) { EXPECT_EQ(c.MaxConnectionLifetime, nanoseconds::max()); }},
      {"negative acquisition time-out becomes -1",
       {[](config::Config& c) { c.ConnectionAcquisitionTimeout = -5s; }},
       "",
       [](const config::Config& c) { EXPECT_EQ(c.ConnectionAcquisitionTimeout, nanoseconds(-1)); }},
      {"acquisition time-out 0 stays",
       {[](config::Config& c) { c.ConnectionAcquisitionTimeout = 0s; }},
       "",
       [](const config::Config& c) { EXPECT_EQ(c.ConnectionAcquisitionTimeout, 0s); }},
      {"negative liveness check fails after the pool size was normalised",
       {[](config::Config& c) {
         c.MaxConnectionPoolSize = -1;
         c.ConnectionLivenessCheckTimeout = -1ns;
       }},
       "Connection liveness check timeout cannot be smaller than 0",
       nullptr},
      {"socket connect time-out -1 becomes 0",
       {[](config::Config& c) { c.SocketConnectTimeout = -1ns; }},
       "",
       [](const config::Config& c) { EXPECT_EQ(c.SocketConnectTimeout, 0s); }},
      {"both disabled notification lists",
       {categories, classifications},
       "Notifications cannot be disabled for both categories and classifications at the same "
       "time.",
       nullptr},
      {"one disabled notification list", {categories}, "", nullptr},
      {"configurers run in order",
       {[](config::Config& c) { c.FetchSize = 5; }, [](config::Config& c) { c.FetchSize *= 3; }},
       "",
       [](const config::Config& c) { EXPECT_EQ(c.FetchSize, 15); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto driver = h.New("bolt://kiv", c.configurers);
    if (c.error.empty()) {
      ASSERT_TRUE(driver.ok()) << driver.error().Message();
      if (c.check) c.check(*h.pool_config);
      EXPECT_EQ((*driver)->config(), h.pool_config);
    } else {
      ASSERT_FALSE(driver.ok());
      EXPECT_EQ(driver.error().Message(), c.error);
      EXPECT_NE(base::As<errorutil::UsageError>(driver.error()), nullptr);
    }
  }
}

TEST(DriverTest, SessionCredentials) {
  base::Context ctx;
  Harness h;
  auto driver = h.New("bolt://kiv");
  ASSERT_TRUE(driver.ok());

  // Without a token manager the driver logs in with the "none" scheme.
  (*driver)->NewSession(ctx, SessionConfig{});
  ASSERT_NE(h.session, nullptr);
  EXPECT_FALSE(h.session->auth.FromSession);
  EXPECT_FALSE(h.session->auth.ForceReAuth);
  ASSERT_NE(h.session->auth.Manager, nullptr);
  EXPECT_EQ(*h.session->auth.Manager->GetAuthToken(ctx), auth::NoAuth());

  // A session's own token becomes a static manager of that token.
  SessionConfig own;
  own.Auth = auth::BasicAuth("alice", "pw");
  own.DatabaseName = "kiv";
  (*driver)->NewSession(ctx, own);
  EXPECT_TRUE(h.session->auth.FromSession);
  EXPECT_EQ(*h.session->auth.Manager->GetAuthToken(ctx), auth::BasicAuth("alice", "pw"));
  EXPECT_EQ(h.session->config.DatabaseName, "kiv");

  // The driver's manager is handed on unchanged.
  auto manager = auth::StaticTokenManager(auth::BearerAuth("t"));
  Harness hm;
  auto with_manager = hm.New("bolt://kiv", {}, manager);
  ASSERT_TRUE(with_manager.ok());
  (*with_manager)->NewSession(ctx, SessionConfig{});
  EXPECT_EQ(hm.session->auth.Manager, manager);
}

// A session the caller opens may outlive its driver, so it owns the driver's shared parts; the
// one-call query's session lives within the call and only refers to them.
TEST(DriverTest, OnlyTheOneCallQuerySessionLeavesTheSharedPartsToTheDriver) {
  base::Context ctx;
  Harness h;
  auto driver = h.New("bolt://kiv");
  ASSERT_TRUE(driver.ok());

  auto query = ExecuteQuery<EagerResult>(ctx, *driver, "RETURN 1", {}, EagerResultTransformer);
  EXPECT_EQ(query.error().Message(), "unused");  // the fake session's answer
  ASSERT_NE(h.session->shared, nullptr);
  EXPECT_EQ(h.session->shared.use_count(), 0);

  std::shared_ptr<Session> kept = (*driver)->NewSession(ctx, SessionConfig{});
  std::weak_ptr<const SessionShared> parts = h.session->shared;
  driver->reset();
  EXPECT_FALSE(parts.expired());
  EXPECT_NE(h.session->shared->Pool, nullptr);
}

TEST(DriverTest, ClosedDriverHandsOutErroredSessions) {
  base::Context ctx;
  Harness h;
  auto driver = h.New("orvane://kiv");
  ASSERT_TRUE(driver.ok());
  ASSERT_FALSE((*driver)->Close(ctx));
  h.session.reset();

  std::shared_ptr<Session> session = (*driver)->NewSession(ctx, SessionConfig{});
  EXPECT_EQ(h.session, nullptr);
  const std::string text = "Trying to create session on closed driver";
  EXPECT_EQ(session->Close(ctx).Message(), text);
  EXPECT_EQ(session->VerifyAuthentication(ctx).Message(), text);
  EXPECT_TRUE(session->LastBookmarks().empty());
  EXPECT_NE(base::As<errorutil::UsageError>(session->Close(ctx)), nullptr);

  // The session's close fails the same way, so the two errors are combined.
  const std::string twice = "error " + text + " occurred after previous error " + text;
  EXPECT_EQ((*driver)->VerifyAuthentication(ctx, std::nullopt).Message(), twice);
  EXPECT_EQ((*driver)->VerifyConnectivity(ctx).Message(), twice);
  EXPECT_EQ((*driver)->GetServerInfo(ctx).error().Message(), twice);
}

TEST(DriverTest, VerifyAuthentication) {
  base::Context ctx;
  auto server = [](std::string code) {
    return base::Error(std::make_shared<db::OrvaneError>(std::move(code), "refused"));
  };
  struct Case {
    const char* name;
    base::Error verify_err;
    bool invalid_authentication;
  } cases[] = {
      {"accepted", base::Error(), false},
      {"unauthorized", server("Orv.ClientError.Security.Unauthorized"), true},
      {"forbidden", server("Orv.ClientError.Security.Forbidden"), true},
      {"credentials expired", server("Orv.ClientError.Security.CredentialsExpired"), true},
      {"token expired",
       base::Make<errorutil::TokenExpiredError>(
           std::make_shared<db::OrvaneError>("Orv.ClientError.Security.TokenExpired", "expired")),
       true},
      {"other server code", server("Orv.ClientError.Security.AuthorizationExpired"), false},
      {"server error wrapped inside another",
       base::Wrap("outer", server("Orv.ClientError.Security.Unauthorized")), false},
      {"connectivity", base::Make<errorutil::ConnectivityError>(base::New("down")), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.next_verify_err = c.verify_err;
    auto driver = h.New("bolt://kiv");
    ASSERT_TRUE(driver.ok());
    base::Error err = (*driver)->VerifyAuthentication(ctx, auth::BasicAuth("alice", "wrong"));

    ASSERT_NE(h.session, nullptr);
    EXPECT_EQ(h.session->config.DatabaseName, "system");
    EXPECT_EQ(h.session->config.AccessMode, AccessModeWrite);
    EXPECT_TRUE(h.session->auth.ForceReAuth);
    EXPECT_TRUE(h.session->auth.FromSession);

    if (!c.verify_err) {
      EXPECT_FALSE(err);
      continue;
    }
    auto invalid = std::dynamic_pointer_cast<const InvalidAuthenticationError>(err.shared());
    if (c.invalid_authentication) {
      ASSERT_NE(invalid, nullptr);
      EXPECT_EQ(err.Message(), "InvalidAuthenticationError: " + c.verify_err.Message());
      EXPECT_TRUE(err.Unwrap() == c.verify_err);
    } else {
      EXPECT_EQ(invalid, nullptr);
      EXPECT_TRUE(err == c.verify_err);
    }
  }

  // Without a token the driver's own manager is checked; a failing close comes after the result.
  Harness h;
  h.next_close_err = base::New("close failed");
  auto driver = h.New("bolt://kiv");
  ASSERT_TRUE(driver.ok());
  base::Error err = (*driver)->VerifyAuthentication(ctx, std::nullopt);
  EXPECT_FALSE(h.session->auth.FromSession);
  EXPECT_TRUE(h.session->auth.ForceReAuth);
  EXPECT_EQ(err.Message(), "close failed");
}

TEST(DriverTest, ServerInfoComesFromAHomeDatabaseSession) {
  base::Context ctx;
  Harness h;
  auto driver = h.New("orvane://kiv");
  ASSERT_TRUE(driver.ok());
  auto info = (*driver)->GetServerInfo(ctx);
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_EQ(info->Address(), "kiv:7687");
  EXPECT_EQ(info->Agent(), "graphd/1.0");
  EXPECT_EQ(h.session->config.DatabaseName, "");
  EXPECT_EQ(h.session->config.AccessMode, AccessModeWrite);
  EXPECT_FALSE(h.session->auth.FromSession);
  EXPECT_FALSE(h.session->auth.ForceReAuth);
  EXPECT_FALSE((*driver)->VerifyConnectivity(ctx));

  // A failure, then a failing close: both, the close's last.
  h.next_verify_err = base::New("no route");
  h.next_close_err = base::New("close failed");
  EXPECT_EQ((*driver)->VerifyConnectivity(ctx).Message(),
            "error close failed occurred after previous error no route");
}

TEST(DriverTest, ExecuteQueryBookmarkManagerIsMadeOnce) {
  Harness h;
  auto driver = h.New("bolt://kiv");
  ASSERT_TRUE(driver.ok());
  // First calls from several threads at once get one manager, and later calls the same.
  constexpr int kThreads = 4;
  std::vector<std::shared_ptr<BookmarkManager>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] { got[t] = (*driver)->ExecuteQueryBookmarkManager(); });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_NE(got[0], nullptr);
  for (const auto& manager : got) EXPECT_EQ(manager, got[0]);
  EXPECT_EQ((*driver)->ExecuteQueryBookmarkManager(), got[0]);
}

// A thread that moves from one driver to another gets the new driver's manager, and a manager
// taken from a driver stays usable after the driver is gone.
TEST(DriverTest, ExecuteQueryBookmarkManagerFollowsItsDriver) {
  base::Context ctx;
  Harness h;
  std::shared_ptr<BookmarkManager> first_manager;
  {
    auto first = h.New("bolt://kiv");
    ASSERT_TRUE(first.ok());
    first_manager = (*first)->ExecuteQueryBookmarkManager();
    ASSERT_FALSE(first_manager->UpdateBookmarks(ctx, {}, {"kiv:1"}));
  }
  auto second = h.New("bolt://main");
  ASSERT_TRUE(second.ok());
  std::shared_ptr<BookmarkManager> second_manager = (*second)->ExecuteQueryBookmarkManager();
  EXPECT_NE(second_manager, first_manager);
  EXPECT_THAT(*second_manager->GetBookmarks(ctx), ::testing::IsEmpty());
  EXPECT_THAT(*first_manager->GetBookmarks(ctx), ::testing::ElementsAre("kiv:1"));
}

TEST(DriverTest, CredentialsStayOutOfLogs) {
  Harness h;
  auto driver = h.New("orvane://alice:secret@kiv?region=eu");
  ASSERT_TRUE(driver.ok()) << driver.error().Message();
  for (const std::string& line : h.logger->Lines()) EXPECT_THAT(line, Not(HasSubstr("secret")));
}

}  // namespace
}  // namespace orvane
