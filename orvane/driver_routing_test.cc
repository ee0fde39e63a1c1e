// The driver with its real sessions and routing-table router over a scripted pool: how a session
// finds its home database and its servers through the router, and how the authentication check
// reaches the pool.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orvane/auth/auth.h"
#include "orvane/driver.h"
#include "orvane/internal/db/fake_connection.h"
#include "orvane/internal/errorutil/errors.h"

namespace orvane {
namespace {

using internal::db::ReAuthToken;
using internal::db::RoutingTable;
using ::testing::ElementsAre;

// A connection that answers routing requests with one table naming "kiv" as the home database.
class ClusterConnection : public internal::db::FakeConnection {
 public:
  base::Result<RoutingTable> GetRoutingTable(const base::Context&,
                                             const internal::db::RoutingContext& context,
                                             const std::vector<std::string>&,
                                             const std::string& database,
                                             const std::string&) override {
    routing_requests.push_back(database + "@" + context.at("address"));
    return RoutingTable{
        300, database.empty() ? "kiv" : database, {"kiv:7687"}, {"reader:7687"}, {"writer:7687"}};
  }
  std::vector<std::string> routing_requests;
};

class ScriptedPool : public internal::db::Pool {
 public:
  base::Result<std::shared_ptr<internal::db::Connection>> Borrow(base::DeferredDeadline&,
                                                                 internal::db::ServersFunc servers,
                                                                 bool,
                                                                 std::shared_ptr<log::BoltLogger>,
                                                                 std::chrono::nanoseconds,
                                                                 const ReAuthToken& auth) override {
    std::lock_guard lock(mu);
    if (closed) return base::Make<errorutil::PoolClosed>();
    std::vector<std::string> candidates = *servers();
    if (candidates.empty()) return base::Make<errorutil::PoolOutOfServers>();
    auto conn = std::make_shared<ClusterConnection>();
    conn->name = candidates.front();
    borrowed.push_back(conn);
    auths.push_back(auth);
    return std::shared_ptr<internal::db::Connection>(conn);
  }
  void CleanUp(const base::Context&) override {}
  void Return(const base::Context&, std::shared_ptr<internal::db::Connection>) override {
    std::lock_guard lock(mu);
    ++returns;
  }
  void SetRouter(std::weak_ptr<internal::db::SessionRouter>) override {}
  void Close(const base::Context&) override {
    std::lock_guard lock(mu);
    closed = true;
  }

  std::mutex mu;
  bool closed = false;
  std::vector<std::shared_ptr<ClusterConnection>> borrowed;
  std::vector<ReAuthToken> auths;
  int returns = 0;
};

struct Cluster {
  std::shared_ptr<ScriptedPool> pool = std::make_shared<ScriptedPool>();

  std::shared_ptr<Driver> New(std::string_view target) {
    DriverServices services;
    services.Transport.NewPool = [this](auto&&...) { return pool; };
    services.Transport.NewRouter = &internal::db::NewRouter;
    services.Transport.NewConnectFunc = [](internal::db::Connector) {
      return internal::db::ConnectFunc();
    };
    services.NewSession = &MakeSession;
    auto driver = NewDriverWithServices(target, nullptr, {}, services);
    EXPECT_TRUE(driver.ok()) << driver.error().Message();
    return *driver;
  }
  std::vector<std::string> Servers() {
    std::vector<std::string> out;
    for (const auto& c : pool->borrowed) out.push_back(c->ServerName());
    return out;
  }
};

TEST(DriverRoutingTest, SessionWithoutDatabaseResolvesItsHomeDatabase) {
  base::Context ctx;
  Cluster cluster;
  auto driver = cluster.New("orvane://kiv?region=eu");
  std::shared_ptr<Session> session = driver->NewSession(ctx, SessionConfig{});
  auto result = session->Run(ctx, "RETURN 1", {}, {});
  ASSERT_TRUE(result.ok()) << result.error().Message();
  ASSERT_TRUE((*result)->Consume(ctx).ok());
  ASSERT_FALSE(session->Close(ctx));

  // The initial router was asked for the home database, then the writer ran the query in it.
  EXPECT_THAT(cluster.Servers(), ElementsAre("kiv:7687", "writer:7687"));
  EXPECT_THAT(cluster.pool->borrowed[0]->routing_requests, ElementsAre("@kiv:7687"));
  EXPECT_EQ(cluster.pool->borrowed[1]->database, "kiv");
  EXPECT_EQ(cluster.pool->borrowed[1]->Count("Run"), 1);
  EXPECT_EQ(cluster.pool->returns, 2);

  // A second session of the same user reads the still valid table without asking again.
  std::shared_ptr<Session> reader =
      driver->NewSession(ctx, SessionConfig{AccessModeRead, {}, "kiv"});
  auto read = reader->Run(ctx, "RETURN 1", {}, {});
  ASSERT_TRUE(read.ok()) << read.error().Message();
  ASSERT_TRUE((*read)->Consume(ctx).ok());
  ASSERT_FALSE(reader->Close(ctx));
  EXPECT_THAT(cluster.Servers(), ElementsAre("kiv:7687", "writer:7687", "reader:7687"));
}

TEST(DriverRoutingTest, VerifyAuthenticationLogsInAgainOnTheSystemDatabase) {
  base::Context ctx;
  Cluster cluster;
  auto driver = cluster.New("orvane://kiv");
  ASSERT_FALSE(driver->VerifyAuthentication(ctx, auth::BasicAuth("alice", "pw")));
  ASSERT_THAT(cluster.Servers(), ElementsAre("kiv:7687", "reader:7687"));
  EXPECT_THAT(cluster.pool->borrowed[0]->routing_requests, ElementsAre("system@kiv:7687"));
  const ReAuthToken& check = cluster.pool->auths[1];
  EXPECT_TRUE(check.ForceReAuth);
  EXPECT_TRUE(check.FromSession);
  EXPECT_EQ(*check.Manager->GetAuthToken(ctx), auth::BasicAuth("alice", "pw"));

  auto info = driver->GetServerInfo(ctx);
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_EQ(info->Address(), "reader:7687");
}

TEST(DriverRoutingTest, SessionsOfAClosedDriverMeetTheClosedPool) {
  base::Context ctx;
  Cluster cluster;
  auto driver = cluster.New("bolt://kiv");
  std::shared_ptr<Session> before = driver->NewSession(ctx, SessionConfig{});
  ASSERT_FALSE(driver->Close(ctx));
  auto result = before->Run(ctx, "RETURN 1", {}, {});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Message(), "Pool closed");
  EXPECT_NE(base::As<errorutil::UsageError>(result.error()), nullptr);
}

}  // namespace
}  // namespace orvane
