/*
 * Tests the dbms proxy handler in two setups. DBProxyTest calls ServeHTTP directly on the test
 * thread with a ResponseRecorder, which takes the dispatcher's holding path. ServedProxyTest puts
 * the handler behind a real http::Server, where exchanges with plain-http upstreams run on the
 * connection's event loop. Scripted loopback upstreams either reply with fixed raw bytes or hold
 * the request. The tests check status lines, bodies, the rewritten request heads and the JSON log
 * records, which a fixture captures by swapping the default logger.
 */
#include "internal/dbmsproxy/dbmsproxy.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>
#include <mutex>

#include "libs/http/response_recorder.h"
#include "libs/http/script_server_testutil.h"
#include "libs/http/server.h"
#include "libs/logger/json_handler.h"
#include "libs/logger/logger.h"

namespace kiv::dbmsproxy {
namespace {

// Collects log output in memory under a mutex, since server and handler threads may log while the
// test reads.
class Lines final : public logger::Writer {
 public:
  base::Error Write(std::string_view bytes) override {
    std::lock_guard<std::mutex> lock(mu);
    text.append(bytes);
    return {};
  }
  std::string All() {
    std::lock_guard<std::mutex> lock(mu);
    return text;
  }
  std::mutex mu;
  std::string text;
};

class DBProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // NewHandler takes its logger from logger::Default() when it runs, so the swap must happen
    // before the test body builds any handler.
    previous_ = logger::Default();
    // Debug level keeps the Info records for missing and unknown deployments, which the tests
    // search for.
    logger::SetDefault(logger::Logger(logger::NewJSONHandler(log_, logger::Level::kDebug, false)));
  }
  void TearDown() override { logger::SetDefault(previous_); }

  http::ResponseRecorder Serve(http::Handler& h, const std::string& target,
                               const std::string& method = "GET") {
    http::Request r;
    r.method = method;
    r.url = *http::ParseRequestURI(target);
    // Carries credentials so a test can check that the proxy passes the Authorization header on
    // unchanged.
    r.header.Set("Authorization", "Basic dXNlcjpwdw==");
    http::ResponseRecorder w;
    h.ServeHTTP(w, r);
    return w;
  }

  std::shared_ptr<Lines> log_ = std::make_shared<Lines>();
  logger::Logger previous_;
};

std::map<std::string, config::Deployment> One(const std::string& id, const std::string& uri) {
  std::map<std::string, config::Deployment> m;
  m[id].URI = uri;
  return m;
}

TEST_F(DBProxyTest, MissingAndUnknownDeployments) {
  auto h = NewHandler(One("p", "http://127.0.0.1:1"));
  ASSERT_TRUE(h.ok());
  // "/" gives an empty deployment ID and "/nosuch/x" gives the ID "nosuch"; both are answered 404
  // and logged at Info.
  http::ResponseRecorder none = Serve(**h, "/");
  EXPECT_EQ(none.code, 404);
  EXPECT_EQ(none.body, "404 page not found\n");
  http::ResponseRecorder unknown = Serve(**h, "/nosuch/x");
  EXPECT_EQ(unknown.code, 404);
  const std::string log = log_->All();
  // The match includes field order: msg first, then component from the named logger, then path.
  EXPECT_NE(
      log.find("\"msg\":\"DB proxy: no deployment ID\",\"component\":\"dbmsProxy\",\"path\":\"/\""),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("\"msg\":\"DB proxy: unknown deployment\",\"component\":\"dbmsProxy\","
                     "\"deploymentId\":\"nosuch\""),
            std::string::npos)
      << log;
}

TEST_F(DBProxyTest, ForwardsPathQueryAndCredentialsAndHidesChallenges) {
  http::ScriptServer db([](const std::string&) {
    return http::ScriptServer::Reply{
        "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"db\"\r\n"
        "Content-Length: 6\r\n\r\ndenied"};
  });
  const std::string host = "127.0.0.1:" + std::to_string(db.port());
  std::map<std::string, config::Deployment> deployments = One("p", "http://" + host);
  // Deployment "b" points at the same server under a base path and query, to check how they
  // combine with the request's own.
  deployments["b"].URI = "http://" + host + "/base?k=v";
  auto h = NewHandler(deployments);
  ASSERT_TRUE(h.ok());
  http::ResponseRecorder w = Serve(**h, "/p/a/b?x=1");
  EXPECT_EQ(w.code, 401);
  EXPECT_EQ(w.body, "denied");
  // The proxy's response hook strips the upstream's challenge header before the reply reaches the
  // client.
  EXPECT_FALSE(w.sent_header.Has("Www-Authenticate"));
  Serve(**h, "/p");
  Serve(**h, "/b/a/b?x=1");
  const std::vector<std::string> heads = db.heads();
  ASSERT_EQ(heads.size(), 3u);
  // "/p" is dropped from the path, the query is kept and Host is set to the target's host; for
  // deployment "b", "/b/a/b?x=1" becomes "/base/a/b?k=v&x=1", with the target's query first and
  // "/p" alone becoming "/".
  EXPECT_EQ(heads[0].rfind("GET /a/b?x=1 HTTP/1.1\r\nHost: " + host + "\r\n", 0), 0u) << heads[0];
  EXPECT_NE(heads[0].find("Authorization: Basic dXNlcjpwdw==\r\n"), std::string::npos);
  EXPECT_EQ(heads[1].rfind("GET / HTTP/1.1\r\n", 0), 0u) << heads[1];
  EXPECT_EQ(heads[2].rfind("GET /base/a/b?k=v&x=1 HTTP/1.1\r\n", 0), 0u) << heads[2];
}

TEST_F(DBProxyTest, UnreachableAndUnparsableDeployments) {
  auto bolt = NewHandler(One("p", "bolt://127.0.0.1:7687"));
  ASSERT_TRUE(bolt.ok());
  http::ResponseRecorder w = Serve(**bolt, "/p/db/main/tx");
  EXPECT_EQ(w.code, 502);
  EXPECT_EQ(w.body, "");

  std::map<std::string, config::Deployment> deployments = One("good", "http://127.0.0.1:1");
  deployments["bad"].URI = "http://x/%zz";
  // The unparsable "%zz" URI makes NewHandler return a handler that answers 404 to every path,
  // including paths for the valid deployment.
  auto disabled = NewHandler(deployments);
  ASSERT_TRUE(disabled.ok());
  EXPECT_EQ(Serve(**disabled, "/good/x").code, 404);
}

TEST_F(DBProxyTest, OversizedReplyIsCancelledAndAnswered502) {
  http::ScriptServer db([](const std::string&) {
    return http::ScriptServer::Reply{
        "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n0123456789abcdefghij"};
  });
  Options small;
  small.max_reply_bytes = 10;
  auto h = NewHandler(One("p", "http://127.0.0.1:" + std::to_string(db.port())), small);
  ASSERT_TRUE(h.ok());
  // Twenty body bytes against a ten-byte limit make the held reply overflow: the upstream exchange
  // is cancelled and the client gets 502 with no body, plus an ERROR record.
  http::ResponseRecorder w = Serve(**h, "/p/big");
  EXPECT_EQ(w.code, 502);
  EXPECT_EQ(w.body, "");
  EXPECT_NE(log_->All().find("\"level\":\"ERROR\",\"msg\":\"DB proxy: reply too large"),
            std::string::npos)
      << log_->All();

  small.max_reply_bytes = 20;  // exactly at the limit is fine
  // HoldingWriter rejects data only when the held and incoming bytes together exceed the limit; 0
  // + 20 > 20 is false, so the whole body passes.
  auto fits = NewHandler(One("p", "http://127.0.0.1:" + std::to_string(db.port())), small);
  EXPECT_EQ(Serve(**fits, "/p/big").body, "0123456789abcdefghij");
}

TEST_F(DBProxyTest, UpstreamBodyBreakingOffIsAnswered502) {
  http::ScriptServer db([](const std::string&) {
    // The head promises 20 body bytes but only five follow, so the held reply is incomplete and
    // must not reach the client as a 200.
    return http::ScriptServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n01234", true};
  });
  auto h = NewHandler(One("p", "http://127.0.0.1:" + std::to_string(db.port())));
  ASSERT_TRUE(h.ok());
  http::ResponseRecorder w = Serve(**h, "/p/cut");
  EXPECT_EQ(w.code, 502);
  EXPECT_EQ(w.body, "");
}

TEST_F(DBProxyTest, TimeLimitAnswers503AndCancelsTheExchange) {
  // The upstream never completes a reply, so only the 50 ms limit ends the exchange, and the
  // dispatcher answers 503 with kTimeoutBody.
  http::ScriptServer db([](const std::string&) { return http::ScriptServer::Reply{}; });
  Options quick;
  quick.time_limit = std::chrono::milliseconds(50);
  auto h = NewHandler(One("p", "http://127.0.0.1:" + std::to_string(db.port())), quick);
  ASSERT_TRUE(h.ok());
  http::ResponseRecorder w = Serve(**h, "/p/slow");
  EXPECT_EQ(w.code, 503);
  EXPECT_EQ(w.body, "Request timed out");
}

// The proxy behind a real server, where exchanges with plain-http upstreams run on the
// connection's I/O thread.
class ServedProxyTest : public DBProxyTest {
 protected:
  void Start(int upstream_port, const Options& options = {}) {
    auto h = NewHandler(One("p", "http://127.0.0.1:" + std::to_string(upstream_port)), options);
    ASSERT_TRUE(h.ok());
    http::Request probe;
    probe.method = "GET";
    probe.url = *http::ParseRequestURI("/p/x");
    // Guards the premise of these tests: with one plain-http target and no transport set, the
    // handler must offer the event-loop path.
    ASSERT_TRUE((*h)->ServesAsync(probe));
    http::ServerOptions o;
    o.addr = "127.0.0.1:0";
    o.handler = http::StripPrefix("/dbms", *h);
    o.read_timeout = std::chrono::seconds(30);
    server_ = std::make_unique<http::Server>(std::move(o));
    base::Result<int> port = server_->Listen();
    ASSERT_TRUE(port.ok());
    port_ = *port;
    // Serve blocks until the server closes, so it runs on its own thread; TearDown checks its
    // result.
    served_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }
  void TearDown() override {
    if (server_) {
      (void)server_->Close();
      EXPECT_EQ(served_.get(), http::ErrServerClosed());
      server_.reset();
    }
    DBProxyTest::TearDown();
  }

  // A loopback connection whose reads give up after a while, so a fault fails the test.
  // Starts the proxy in front of db and sends one request that db holds: the client's socket,
  // or -1 when the request did not reach db.
  template <typename Upstream>
  int SendHeldRequest(Upstream& db) {
    Start(db.port());
    int fd = Connect();
    // No "Connection: close" is sent, so the client's connection stays open while the upstream
    // holds the request.
    const std::string req = "GET /dbms/p/held HTTP/1.1\r\nHost: kiv\r\n\r\n";
    // Arrived waits up to 20 s for the upstream to see the request; on failure the socket is
    // closed here, so the caller only checks for -1.
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()) ||
        !db.Arrived()) {
      close(fd);
      return -1;
    }
    return fd;
  }

  int Connect() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // A 20-second receive timeout makes a recv from a silent server fail instead of hanging the
    // test.
    timeval limit{.tv_sec = 20, .tv_usec = 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
  }
  // Sends a request that closes the connection and returns everything the server sent.
  std::string Ask(const std::string& target) {
    int fd = Connect();
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: kiv\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    std::string out;
    char buf[4096];
    // Reads until the server closes the connection, as "Connection: close" asks, or until the
    // receive timeout passes.
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;)
      out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
  }

  std::unique_ptr<http::Server> server_;
  std::future<base::Error> served_;
  int port_ = 0;
};

TEST_F(ServedProxyTest, RepliesAreHeldWholeAndFailuresAre502) {
  http::ScriptServer db([](const std::string& head) {
    if (head.starts_with("GET /ok ")) {
      return http::ScriptServer::Reply{
          "HTTP/1.1 200 OK\r\nWww-Authenticate: Basic\r\nTransfer-Encoding: chunked\r\n\r\n"
          "2\r\nok\r\n0\r\n\r\n"};
    }
    if (head.starts_with("GET /short ")) {
      return http::ScriptServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n01234", true};
    }
    // Every other path gets a header name that contains a control byte, which must end as a 502.
    return http::ScriptServer::Reply{"HTTP/1.1 200 OK\r\nX-Bad\x01: 1\r\n\r\n", true};
  });
  Start(db.port());
  struct Case {
    std::string target;
    std::string status_line;
    std::string body;
  };
  for (const Case& c : {Case{"/dbms/p/ok", "HTTP/1.1 200 OK\r\n", "ok"},
                        Case{"/dbms/p/short", "HTTP/1.1 502 Bad Gateway\r\n", ""},
                        Case{"/dbms/p/bad-header", "HTTP/1.1 502 Bad Gateway\r\n", ""},
                        Case{"/dbms/q/x", "HTTP/1.1 404 Not Found\r\n", "404 page not found\n"}}) {
    SCOPED_TRACE(c.target);
    const std::string reply = Ask(c.target);
    EXPECT_TRUE(reply.starts_with(c.status_line)) << reply;
    const size_t end = reply.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << reply;
    EXPECT_EQ(reply.substr(end + 4), c.body);
    EXPECT_EQ(reply.find("Www-Authenticate"), std::string::npos) << reply;
    if (c.body == "ok") {
      EXPECT_NE(reply.find("Content-Length: 2\r\n"), std::string::npos) << reply;
    }
  }
}

TEST_F(ServedProxyTest, TimeLimitAnswers503) {
  http::ScriptServer db([](const std::string&) { return http::ScriptServer::Reply{}; });
  Options quick;
  quick.time_limit = std::chrono::milliseconds(50);
  Start(db.port(), quick);
  const std::string reply = Ask("/dbms/p/slow");
  // On the event-loop path no dispatcher deadline applies; the proxy's error handler writes the
  // 503 and kTimeoutBody itself.
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\nRequest timed out")) << reply;
}

// The upstream holds each request without answering and reports when kiv closes its connection.
class HeldUpstream {
 public:
  HeldUpstream()
      : server_([this](const std::string&) {
          arrived_.set_value();
          http::ScriptServer::Reply r;
          r.take_over = [this](int fd) {
            char byte;
            while (recv(fd, &byte, 1, 0) > 0) {
            }
            closed_.set_value();
          };
          return r;
        }) {}
  int port() const { return server_.port(); }
  bool Arrived() { return Within(arrived_); }
  bool Closed() { return Within(closed_); }

 private:
  // A promise's future can be fetched only once, so Arrived and Closed may each be called once per
  // HeldUpstream.
  static bool Within(std::promise<void>& p) {
    return p.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  }

  std::promise<void> arrived_;
  std::promise<void> closed_;
  http::ScriptServer server_;  // last: its threads end before the promises go
};

TEST_F(ServedProxyTest, ClientLeavingEndsTheUpstreamExchange) {
  HeldUpstream db;
  int fd = SendHeldRequest(db);
  ASSERT_GE(fd, 0);
  // When the client closes its side, the proxy must close its upstream connection too.
  close(fd);
  EXPECT_TRUE(db.Closed());
}

TEST_F(ServedProxyTest, ShutdownWaitsOnlyUntilItsDeadlineThenCloseEndsTheExchange) {
  HeldUpstream db;
  int fd = SendHeldRequest(db);
  ASSERT_GE(fd, 0);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(50));
  EXPECT_EQ(server_->Shutdown(ctx), base::DeadlineExceeded());  // the exchange is still active
  cancel();
  // Close then ends the still-held exchange without error, closing both the upstream and the
  // client connections.
  EXPECT_FALSE(server_->Close());
  EXPECT_TRUE(db.Closed());
  char byte;
  EXPECT_EQ(recv(fd, &byte, 1, 0), 0);  // the client's connection closed, unanswered
  close(fd);
}

}  // namespace
}  // namespace kiv::dbmsproxy
