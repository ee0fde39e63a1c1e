// The database client against graphd over loopback: every URI scheme graphd serves (bolt,
// bolt+s with a certificate authority made at test time, bolt+ssc with a self-signed
// certificate, bolt+unix), connectivity and authentication checks, auto-commit, explicit and
// managed transactions, a managed write retried after graphd dropped its connections, results
// pulled in batches, the one-call query (its commit sent with the query), bookmarks, and a pooled
// connection logged in again as another user.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>

#include "graphd/engine.h"
#include "graphd/server/auth.h"
#include "graphd/server/bolt_server.h"
#include "graphd/server/tls_socket.h"
#include "libs/logger/logger.h"
#include "orvane/driver.h"
#include "orvane/execute_query.h"
#include "orvane/internal/connector/test_certs.h"
#include "orvane/internal/errorutil/errors.h"

namespace {

using namespace std::chrono_literals;
using orvane::connector::testing::MakeCa;
using orvane::connector::testing::MakeSelfSigned;
using orvane::connector::testing::MakeSigned;
using orvane::connector::testing::TestCert;
namespace dbtype = orvane::dbtype;

// graphd's TLS writes, like the client's, rely on SIGPIPE being ignored, as both programs do.
const bool kSigpipeIgnored = [] {
  // Runs during static initialisation, before any test. Without it, a write to a socket the peer
  // has closed would end the whole test process with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// Returns the path as a string so it can go straight into TlsContext::Load.
std::string WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path) << text;
  return path.string();
}

// graphd in this process: a plain, a TLS (certificate signed by `ca`, for localhost), a second
// TLS listener with a self-signed certificate, and a local socket; users kiv and alice.
class Graphd {
 public:
  Graphd() {
    // The process id and an instance counter make the directory unique across concurrent test
    // binaries and across instances in one process.
    dir_ = std::filesystem::temp_directory_path() /
           ("kiv-client-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
    // Dereferences the result without a check; the engine is opened with default options.
    engine_ = std::move(*graphd::Engine::Open({}));
    auth_ = std::make_unique<graphd::server::Authenticator>(
        std::vector<graphd::server::UserEntry>{{"kiv", "kiv-secret", {"admin"}},
                                               {"alice", "alice-secret", {"admin"}}},
        std::vector<graphd::server::TokenEntry>{}, false);
    // Port 0 for the first start; StartServer stores the port actually bound.
    StartServer(0);
  }
  ~Graphd() {
    // The server goes before the directory that holds its socket file and certificate files.
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Stops graphd, which closes every connection, and starts it again on the same ports with the
  // same data.
  void Restart() {
    // Only the server is replaced. engine_ is kept, so data survives, and the plain, TLS and
    // self-signed listeners are reopened on the ports they had.
    server_.reset();
    StartServer(port_);
  }

  int port() const { return port_; }
  int tls_port() const { return tls_port_; }
  int ssc_port() const { return ssc_port_; }
  std::string socket_path() const { return (dir_ / "bolt.sock").string(); }
  const TestCert& ca() const { return ca_; }

 private:
  void StartServer(int port) {
    graphd::server::SessionOptions options;
    // The agent string carries the version that clients see from this server.
    options.server_agent = "Orvane/5.26.0";
    server_ = std::make_unique<graphd::server::BoltServer>(
        *engine_, *auth_, options, logger::MakeLogger(logger::Level::kError, false, {}));
    auto started = server_->Start("127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(started.ok()) << started.error().Message();
    // The bound port replaces port_; on Restart it is the same port that was asked for.
    port_ = *started;
    // The TLS listeners get their previous port, which is 0 on the first start, so the system
    // picks one.
    tls_port_ = StartTls(signed_, "signed", tls_port_);
    ssc_port_ = StartTls(self_signed_, "self-signed", ssc_port_);
    // StartLocal returns an error that is empty on success, hence ASSERT_FALSE.
    ASSERT_FALSE(server_->StartLocal(socket_path()));
  }

  int StartTls(const TestCert& cert, const std::string& name, int port) {
    // Writes the certificate and key as name.crt and name.key under dir_ and loads them from
    // there.
    auto tls = graphd::server::TlsContext::Load(WriteFile(dir_ / (name + ".crt"), cert.cert_pem),
                                                WriteFile(dir_ / (name + ".key"), cert.key_pem));
    EXPECT_TRUE(tls.ok()) << tls.error().Message();
    auto started = server_->StartTls("127.0.0.1:" + std::to_string(port), *tls);
    EXPECT_TRUE(started.ok()) << started.error().Message();
    // Returns 0 when the listener did not start, after recording the failure.
    return started.ok() ? *started : 0;
  }

  std::filesystem::path dir_;
  // Members are initialised in declaration order. ca_ is declared before signed_, which is signed
  // with it.
  const TestCert ca_ = MakeCa("kiv test CA");
  const TestCert signed_ = MakeSigned(ca_, {"localhost"});
  const TestCert self_signed_ = MakeSelfSigned({"localhost"});
  std::unique_ptr<graphd::Engine> engine_;
  std::unique_ptr<graphd::server::Authenticator> auth_;
  std::unique_ptr<graphd::server::BoltServer> server_;
  int port_ = 0;
  int tls_port_ = 0;
  int ssc_port_ = 0;
  // Shared by all instances, so each Graphd gets a distinct directory suffix.
  static inline std::atomic<int> counter_{0};
};

class ClientTest : public ::testing::Test {
 protected:
  // One graphd serves the whole suite, so data persists between tests. Each test therefore uses
  // labels of its own. Database kiv is created through the system database, and WAIT holds the
  // statement until the database is ready.
  static void SetUpTestSuite() {
    graphd_ = new Graphd();
    auto driver = Driver("bolt://127.0.0.1:" + std::to_string(graphd_->port()));
    auto created = orvane::ExecuteQuery<orvane::EagerResult>(
        Ctx(), driver, "CREATE DATABASE kiv WAIT", {}, orvane::EagerResultTransformer,
        {orvane::ExecuteQueryWithDatabase("system")});
    ASSERT_TRUE(created.ok()) << created.error().Message();
    (void)driver->Close(Ctx());
  }
  static void TearDownTestSuite() {
    delete graphd_;
    graphd_ = nullptr;
  }

  // Each call makes a new context with a 60-second deadline, so separate steps do not share one
  // budget.
  static base::Context Ctx() { return base::WithTimeout(base::Background(), 60s).first; }

  // Returns null when NewDriver fails, after recording the failure; the default token logs in as
  // kiv.
  static std::shared_ptr<orvane::Driver> Driver(
      const std::string& uri, const std::vector<orvane::Configurer>& configurers = {},
      orvane::auth::Token token = orvane::auth::BasicAuth("kiv", "kiv-secret")) {
    auto driver =
        orvane::NewDriver(uri, orvane::auth::StaticTokenManager(std::move(token)), configurers);
    EXPECT_TRUE(driver.ok()) << driver.error().Message();
    return driver.ok() ? *driver : nullptr;
  }
  std::string Plain() const { return "bolt://127.0.0.1:" + std::to_string(graphd_->port()); }

  // Replaces any TLS settings with ones whose only added root is the test CA's certificate.
  static orvane::Configurer TrustTestCa() {
    return [](orvane::config::Config& c) {
      c.TlsConfig = orvane::config::TlsConfig{};
      c.TlsConfig->RootCAs = graphd_->ca().cert_pem;
    };
  }

  // A one-call query on database kiv, with all records collected in memory.
  static base::Result<orvane::EagerResult> Query(const std::shared_ptr<orvane::Driver>& driver,
                                                 const std::string& cypher,
                                                 const dbtype::Map& params = {}) {
    return orvane::ExecuteQuery<orvane::EagerResult>(Ctx(), driver, cypher, params,
                                                     orvane::EagerResultTransformer,
                                                     {orvane::ExecuteQueryWithDatabase("kiv")});
  }
  // Returns -1 when the value is not an int64, so a wrong type shows up as a failed comparison;
  // at() throws on an index out of range.
  static int64_t Int(const orvane::db::Record& record, size_t i = 0) {
    const int64_t* v = record.Values.at(i).Get<int64_t>();
    return v ? *v : -1;
  }
  // Returns an empty string when the value is not text.
  static std::string Text(const orvane::db::Record& record, size_t i = 0) {
    const std::string* v = record.Values.at(i).Get<std::string>();
    return v ? *v : "";
  }

  static Graphd* graphd_;
};

Graphd* ClientTest::graphd_ = nullptr;

// bolt+s dials localhost, the name on the signed certificate, and trusts the test CA. bolt+ssc
// reaches the self-signed listener with no configuration. bolt+unix uses graphd's local socket.
// Each must verify connectivity and authentication, run one query and close, all without error.
TEST_F(ClientTest, EverySchemeConnectsAndQueries) {
  struct Case {
    std::string uri;
    std::vector<orvane::Configurer> configurers;
  };
  const Case cases[] = {
      {Plain(), {}},
      {"bolt+s://localhost:" + std::to_string(graphd_->tls_port()), {TrustTestCa()}},
      {"bolt+ssc://127.0.0.1:" + std::to_string(graphd_->ssc_port()), {}},
      {"bolt+unix://" + graphd_->socket_path(), {}},
  };
  for (const Case& c : cases) {
    auto driver = Driver(c.uri, c.configurers);
    ASSERT_NE(driver, nullptr);
    EXPECT_FALSE(driver->VerifyConnectivity(Ctx())) << c.uri;
    EXPECT_FALSE(driver->VerifyAuthentication(Ctx(), std::nullopt)) << c.uri;
    auto got = Query(driver, "RETURN 1 AS n");
    ASSERT_TRUE(got.ok()) << c.uri << ": " << got.error().Message();
    EXPECT_EQ(got->Keys, std::vector<std::string>{"n"});
    ASSERT_EQ(got->Records.size(), 1u);
    EXPECT_EQ(Int(got->Records[0]), 1);
    EXPECT_FALSE(driver->Close(Ctx()));
  }
}

// The cases are: an untrusted CA; a certificate that does not name the address dialled; a
// self-signed certificate the test CA did not sign; and TLS spoken to the plain listener, which
// closes the connection. Each must give a ConnectivityError containing the given text.
TEST_F(ClientTest, TlsFailuresAreConnectivityErrors) {
  struct Case {
    std::string uri;
    std::vector<orvane::Configurer> configurers;
    std::string text;
  };
  const Case cases[] = {
      // The test CA is not among the system's roots.
      {"bolt+s://localhost:" + std::to_string(graphd_->tls_port()),
       {},
       "tls: failed to verify certificate"},
      // The certificate names localhost, not the address dialled.
      {"bolt+s://127.0.0.1:" + std::to_string(graphd_->tls_port()),
       {TrustTestCa()},
       "tls: failed to verify certificate"},
      {"bolt+s://localhost:" + std::to_string(graphd_->ssc_port()),
       {TrustTestCa()},
       "tls: failed to verify certificate"},
      {"bolt+s://localhost:" + std::to_string(graphd_->port()),
       {TrustTestCa()},
       "remote end closed the connection, check that TLS is enabled on the server"},
  };
  for (const Case& c : cases) {
    auto driver = Driver(c.uri, c.configurers);
    base::Error err = driver->VerifyConnectivity(Ctx());
    ASSERT_TRUE(err) << c.uri;
    EXPECT_TRUE(base::As<orvane::errorutil::ConnectivityError>(err)) << err.Message();
    EXPECT_NE(err.Message().find(c.text), std::string::npos) << c.uri << ": " << err.Message();
    (void)driver->Close(Ctx());
  }
}

TEST_F(ClientTest, WrongCredentialsAreRefused) {
  // A wrong password for the driver's own token fails connectivity verification with the server's
  // Unauthorized code.
  auto driver = Driver(Plain(), {}, orvane::auth::BasicAuth("kiv", "wrong"));
  base::Error err = driver->VerifyConnectivity(Ctx());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("Orv.ClientError.Security.Unauthorized"), std::string::npos)
      << err.Message();

  auto good = Driver(Plain());
  // A driver with good credentials checks another user's token: a wrong password gives
  // InvalidAuthenticationError, and the right one gives no error.
  err = good->VerifyAuthentication(Ctx(), orvane::auth::BasicAuth("alice", "wrong"));
  EXPECT_TRUE(base::As<orvane::InvalidAuthenticationError>(err)) << err.Message();
  EXPECT_FALSE(good->VerifyAuthentication(Ctx(), orvane::auth::BasicAuth("alice", "alice-secret")));
  (void)driver->Close(Ctx());
  (void)good->Close(Ctx());
}

// Three writes: one auto-commit, one committed transaction and one rolled-back transaction. Only
// "auto" and "committed" may be read back, and ORDER BY sorts "auto" first.
TEST_F(ClientTest, AutoCommitAndExplicitTransactions) {
  auto driver = Driver(Plain());
  auto session = driver->NewSession(Ctx(), {.DatabaseName = "kiv"});
  auto run = session->Run(Ctx(), "CREATE (:Tx {name: $name})", {{"name", "auto"}});
  ASSERT_TRUE(run.ok()) << run.error().Message();
  ASSERT_TRUE((*run)->Consume(Ctx()).ok());

  for (bool commit : {true, false}) {
    auto tx = session->BeginTransaction(Ctx());
    ASSERT_TRUE(tx.ok()) << tx.error().Message();
    auto created = (*tx)->Run(Ctx(), "CREATE (:Tx {name: $name})",
                              {{"name", commit ? "committed" : "rolled back"}});
    ASSERT_TRUE(created.ok()) << created.error().Message();
    EXPECT_FALSE(commit ? (*tx)->Commit(Ctx()) : (*tx)->Rollback(Ctx()));
  }
  auto names = session->Run(Ctx(), "MATCH (t:Tx) RETURN t.name AS name ORDER BY name", {});
  ASSERT_TRUE(names.ok()) << names.error().Message();
  auto records = (*names)->Collect(Ctx());
  ASSERT_TRUE(records.ok()) << records.error().Message();
  std::vector<std::string> got;
  for (const auto& r : *records) got.push_back(Text(r));
  EXPECT_EQ(got, (std::vector<std::string>{"auto", "committed"}));
  EXPECT_FALSE(session->Close(Ctx()));
  (void)driver->Close(Ctx());
}

// 2600 rows are written once, then read with the default fetch size, with 100 (26 batches) and
// with fetch-all. Each read must yield 1 to 2600 in order, with no error at the end.
TEST_F(ClientTest, ResultsArePulledInBatches) {
  auto driver = Driver(Plain());
  constexpr int64_t kRows = 2600;
  dbtype::List ids;
  for (int64_t i = 1; i <= kRows; ++i) ids.push_back(dbtype::Value(i));
  ASSERT_TRUE(Query(driver, "FOREACH (i IN $ids | CREATE (:Row {i: i}))",
                    {{"ids", dbtype::Value(std::move(ids))}})
                  .ok());
  for (int fetch_size : {orvane::FetchDefault, 100, orvane::FetchAll}) {
    auto session = driver->NewSession(Ctx(), {.DatabaseName = "kiv", .FetchSize = fetch_size});
    auto result = session->Run(Ctx(), "MATCH (r:Row) RETURN r.i ORDER BY r.i", {});
    ASSERT_TRUE(result.ok()) << result.error().Message();
    int64_t expected = 1;
    while ((*result)->Next(Ctx())) {
      ASSERT_EQ(Int(*(*result)->Record()), expected) << fetch_size;
      ++expected;
    }
    EXPECT_FALSE((*result)->Err()) << (*result)->Err().Message();
    EXPECT_EQ(expected, kRows + 1) << fetch_size;
    EXPECT_FALSE(session->Close(Ctx()));
  }
  (void)driver->Close(Ctx());
}

// attempts is captured by reference, so it counts calls of the transaction function. Exactly two
// are expected: the dropped one and the retry.
TEST_F(ClientTest, ManagedWriteIsRetriedAfterGraphdDropsTheConnection) {
  auto driver = Driver(Plain());
  auto session = driver->NewSession(Ctx(), {.DatabaseName = "kiv"});
  int attempts = 0;
  auto written =
      session->ExecuteWrite(Ctx(), [&](orvane::ManagedTransaction& tx) -> base::Result<std::any> {
        ++attempts;
        // The first attempt loses its connection inside its transaction, before its query.
        if (attempts == 1) graphd_->Restart();
        KIV_ASSIGN_OR_RETURN(auto result, tx.Run(Ctx(), "CREATE (:Retry {attempt: $attempt})",
                                                 {{"attempt", int64_t{attempts}}}));
        KIV_RETURN_IF_ERROR(result->Consume(Ctx()).error());
        return std::any();
      });
  ASSERT_TRUE(written.ok()) << written.error().Message();
  EXPECT_EQ(attempts, 2);

  auto rows = Query(driver, "MATCH (r:Retry) RETURN r.attempt");
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  // Only the node with attempt 2 may exist.
  ASSERT_EQ(rows->Records.size(), 1u) << "the dropped attempt was rolled back";
  EXPECT_EQ(Int(rows->Records[0]), 2);
  EXPECT_FALSE(session->Close(Ctx()));
  (void)driver->Close(Ctx());
}

// The writer's commit leaves exactly one bookmark. A read-mode session given that bookmark must
// see the write, and Single requires exactly one matching record.
TEST_F(ClientTest, BookmarksCarryWritesToTheNextSession) {
  auto driver = Driver(Plain());
  auto writer = driver->NewSession(Ctx(), {.DatabaseName = "kiv"});
  auto written =
      writer->ExecuteWrite(Ctx(), [](orvane::ManagedTransaction& tx) -> base::Result<std::any> {
        KIV_ASSIGN_OR_RETURN(auto result, tx.Run(Ctx(), "CREATE (:Marked {n: 7})", {}));
        KIV_RETURN_IF_ERROR(result->Consume(Ctx()).error());
        return std::any();
      });
  ASSERT_TRUE(written.ok()) << written.error().Message();
  const std::vector<std::string> bookmarks = writer->LastBookmarks();
  ASSERT_EQ(bookmarks.size(), 1u);
  EXPECT_FALSE(bookmarks[0].empty());
  EXPECT_FALSE(writer->Close(Ctx()));

  auto reader = driver->NewSession(
      Ctx(), {.AccessMode = orvane::AccessModeRead, .Bookmarks = bookmarks, .DatabaseName = "kiv"});
  auto read = reader->Run(Ctx(), "MATCH (m:Marked) RETURN m.n", {});
  ASSERT_TRUE(read.ok()) << read.error().Message();
  auto record = (*read)->Single(Ctx());
  ASSERT_TRUE(record.ok()) << record.error().Message();
  EXPECT_EQ(Int(*record), 7);
  EXPECT_FALSE(reader->Close(Ctx()));

  // The one-call query keeps its bookmarks in the driver's manager.
  ASSERT_TRUE(Query(driver, "CREATE (:Marked {n: 8})").ok());
  auto managed = driver->ExecuteQueryBookmarkManager()->GetBookmarks(Ctx());
  ASSERT_TRUE(managed.ok());
  EXPECT_EQ(managed->size(), 1u);
  (void)driver->Close(Ctx());
}

// The one-call query sends its commit with the query: a refused query commits nothing and leaves
// the connection usable, and a pooled connection graphd has closed is left before anything is
// written to it, so the query is run again at once on a new one.
TEST_F(ClientTest, OneCallQueryCommitsWithItsQuery) {
  // With a pool of one connection, every query reuses the same connection. The second statement is
  // refused because RETURN has no items. The count afterwards shows it created nothing, and that
  // the connection was still usable. The Restart closes the pooled connection, yet the next query
  // must still succeed.
  auto driver = Driver(Plain(), {[](orvane::config::Config& c) { c.MaxConnectionPoolSize = 1; }});
  ASSERT_TRUE(Query(driver, "CREATE (:OneCall {n: 1})").ok());
  auto refused = Query(driver, "CREATE (:OneCall {n: 2}) RETURN");
  ASSERT_FALSE(refused.ok());
  graphd_->Restart();
  auto rows = Query(driver, "MATCH (o:OneCall) RETURN o.n");
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  ASSERT_EQ(rows->Records.size(), 1u);
  EXPECT_EQ(Int(rows->Records[0]), 1);
  (void)driver->Close(Ctx());
}

TEST_F(ClientTest, PooledConnectionLogsInAgainAsAnotherUser) {
  // One connection in the pool, so every session below uses the same one.
  auto driver = Driver(Plain(), {[](orvane::config::Config& c) { c.MaxConnectionPoolSize = 1; }});
  // A session with an optional token. nullopt falls back to the driver's kiv token, and "<failed>"
  // marks a query or Single that did not return one user.
  auto current_user = [&](std::optional<orvane::auth::Token> token) {
    auto session = driver->NewSession(Ctx(), {.DatabaseName = "kiv", .Auth = std::move(token)});
    auto result = session->Run(Ctx(), "SHOW CURRENT USER YIELD user", {});
    std::string user = "<failed>";
    if (result.ok()) {
      auto record = (*result)->Single(Ctx());
      if (record.ok()) user = Text(*record);
    }
    EXPECT_FALSE(session->Close(Ctx()));
    return user;
  };
  // kiv, then alice, then kiv again: the single pooled connection must switch users both ways.
  EXPECT_EQ(current_user(std::nullopt), "kiv");
  EXPECT_EQ(current_user(orvane::auth::BasicAuth("alice", "alice-secret")), "alice");
  EXPECT_EQ(current_user(std::nullopt), "kiv");
  (void)driver->Close(Ctx());
}

}  // namespace
