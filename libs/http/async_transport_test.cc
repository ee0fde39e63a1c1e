#include "libs/http/async_transport.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <optional>

#include "libs/http/script_server_testutil.h"

namespace http {
namespace {

// Runs one exchange on a loop of the test's own and returns its result.
base::Result<HeldResponse> RoundTrip(boost::asio::io_context& ioc, const base::Context& ctx,
                                     const std::string& method, const std::string& url,
                                     std::string body = "", AsyncExchangeOptions options = {}) {
  base::Result<Request> req = NewRequest(ctx, method, url);
  EXPECT_TRUE(req.ok());
  std::optional<base::Result<HeldResponse>> got;
  AsyncRoundTrip(ioc, *req, std::move(body), options,
                 [&](base::Result<HeldResponse> r) { got.emplace(std::move(r)); });
  ioc.restart();
  while (!got && ioc.run_one() > 0) {
  }
  EXPECT_TRUE(got.has_value());
  return got ? std::move(*got) : base::Result<HeldResponse>(base::New("no result"));
}

// Ends a connection with a reset instead of a clean close. The descriptor's number stays open
// (on a fresh socket), as the script server closes it itself.
void Reset(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  const int spare = socket(AF_INET, SOCK_STREAM, 0);
  dup2(spare, fd);
  close(spare);
}

TEST(AsyncRoundTripTest, RepliesAndTheirFraming) {
  struct Case {
    const char* name;
    std::string reply;
    bool reset = false;
    std::string body;   // when it succeeds
    std::string error;  // a part of the error text when it fails
  };
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, "hello", ""},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n",
       false, "hello", ""},
      {"until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello", false, "hello", ""},
      {"informational first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, "ok",
       ""},
      {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n01234", false, "",
       "unexpected EOF"},
      {"short chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nhel", false, "",
       "EOF"},
      {"reset mid-body", "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n01234", true, "",
       "read tcp"},
      {"no reply", "", false, "", "EOF"},
      {"bad header value", "HTTP/1.1 200 OK\r\nX-Bad: a\rb\r\nContent-Length: 0\r\n\r\n", false, "",
       "malformed"},
      {"too large", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world", false, "",
       "too large"},
      {"unasked upgrade", "HTTP/1.1 101 Switching Protocols\r\n\r\n", false, "", "101"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer upstream([&](const std::string&) {
      ScriptServer::Reply r(c.reply, !c.reset);
      if (c.reset) r.take_over = Reset;
      return r;
    });
    boost::asio::io_context ioc;
    AsyncExchangeOptions o;
    o.max_body_bytes = 10;
    base::Result<HeldResponse> got =
        RoundTrip(ioc, base::Background(), "GET", upstream.URL("/x"), "", o);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(got->status_code, 200);
      EXPECT_EQ(got->body, c.body);
      EXPECT_FALSE(got->header.Has("Transfer-Encoding"));
    } else {
      ASSERT_FALSE(got.ok()) << got->body;
      EXPECT_NE(got.error().Message().find(c.error), std::string::npos) << got.error().Message();
    }
  }
}

TEST(AsyncRoundTripTest, KeepsConnectionsAliveAndSendsTheRequest) {
  ScriptServer upstream([](const std::string&) {
    return ScriptServer::Reply("HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok");
  });
  boost::asio::io_context ioc;
  for (int i = 0; i < 3; ++i) {
    base::Result<HeldResponse> got =
        RoundTrip(ioc, base::Background(), "POST", upstream.URL("/db?q=1"), "{\"a\":1}");
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->status, "201 Created");
  }
  EXPECT_EQ(upstream.connections(), 1);
  const std::string head = upstream.heads().back();
  EXPECT_TRUE(head.starts_with("POST /db?q=1 HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("Content-Length: 7\r\n"), std::string::npos) << head;
  EXPECT_TRUE(head.ends_with("\r\n\r\n{\"a\":1}")) << head;
}

// The upstream answers the first request, then drops the kept-alive connection after reading the
// second one: a GET is sent again on a fresh connection, a POST is not.
TEST(AsyncRoundTripTest, DroppedReusedConnectionIsRetriedOnlyWhenHarmless) {
  for (const std::string method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    std::atomic<int> seen = 0;  // the upstream serves each connection on its own thread
    ScriptServer upstream([&](const std::string&) {
      if (++seen == 2) return ScriptServer::Reply("", true);
      return ScriptServer::Reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    boost::asio::io_context ioc;
    ASSERT_TRUE(RoundTrip(ioc, base::Background(), "GET", upstream.URL("/")).ok());
    base::Result<HeldResponse> second =
        RoundTrip(ioc, base::Background(), method, upstream.URL("/"));
    if (method == "GET") {
      ASSERT_TRUE(second.ok()) << second.error().Message();
      EXPECT_EQ(upstream.heads().size(), 3u);
    } else {
      EXPECT_FALSE(second.ok());
      EXPECT_EQ(upstream.heads().size(), 2u);  // the POST reached the upstream once
    }
  }
}

// The upstream answers, then closes the kept-alive connection while it sits idle in the pool: the
// next request goes on a fresh connection, whether or not it could have been sent twice.
TEST(AsyncRoundTripTest, ConnectionClosedWhileIdleServesTheNextRequestOnAFreshOne) {
  for (const std::string method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    std::promise<void> closed;
    std::atomic<int> seen = 0;
    ScriptServer upstream([&](const std::string&) {
      ScriptServer::Reply reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      if (++seen == 1) {
        reply.take_over = [&](int fd) {
          shutdown(fd, SHUT_WR);
          closed.set_value();
        };
      }
      return reply;
    });
    boost::asio::io_context ioc;
    ASSERT_TRUE(RoundTrip(ioc, base::Background(), "GET", upstream.URL("/")).ok());
    ASSERT_EQ(closed.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    base::Result<HeldResponse> second =
        RoundTrip(ioc, base::Background(), method, upstream.URL("/"), "{}");
    ASSERT_TRUE(second.ok()) << second.error().Message();
    EXPECT_EQ(second->body, "ok");
    EXPECT_EQ(upstream.connections(), 2);
    EXPECT_EQ(upstream.heads().size(), 2u);  // the closed connection never saw the second one
  }
}

// The exchange's own time limit ends it with DeadlineExceeded; and once no exchange is running,
// nothing of the limits keeps the event loop busy (the server's I/O threads end with their work).
TEST(AsyncRoundTripTest, TimeLimitEndsTheExchangeAndLeavesNoWaitBehind) {
  ScriptServer upstream([](const std::string& head) {
    if (head.find("/slow") != std::string::npos) return ScriptServer::Reply();
    return ScriptServer::Reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  boost::asio::io_context ioc;
  AsyncExchangeOptions quick;
  quick.time_limit = std::chrono::milliseconds(20);
  base::Result<HeldResponse> got =
      RoundTrip(ioc, base::Background(), "GET", upstream.URL("/slow"), "", quick);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), base::DeadlineExceeded());

  AsyncExchangeOptions roomy;
  roomy.time_limit = std::chrono::seconds(600);
  got = RoundTrip(ioc, base::Background(), "GET", upstream.URL("/fast"), "", roomy);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ioc.restart();
  ioc.poll();
  EXPECT_TRUE(ioc.stopped());
}

TEST(AsyncRoundTripTest, TheContextEndsTheExchange) {
  // Never answers; the script ends the exchange's context once the request has arrived.
  base::CancelFunc cancel_now;
  ScriptServer upstream([&](const std::string& head) {
    if (head.find("/cancel") != std::string::npos) cancel_now();
    return ScriptServer::Reply();
  });
  boost::asio::io_context ioc;

  auto [timed, stop_timed] = base::WithTimeout(base::Background(), std::chrono::milliseconds(20));
  base::Result<HeldResponse> got = RoundTrip(ioc, timed, "GET", upstream.URL("/slow"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), base::DeadlineExceeded());
  stop_timed();

  auto [cancelled, cancel] = base::WithCancel(base::Background());
  cancel_now = cancel;
  got = RoundTrip(ioc, cancelled, "GET", upstream.URL("/cancel"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), base::Canceled());

  // An exchange whose context already ended sends nothing.
  got = RoundTrip(ioc, cancelled, "GET", upstream.URL("/never"));
  EXPECT_EQ(got.error(), base::Canceled());
  EXPECT_EQ(upstream.heads().size(), 2u);
}

}  // namespace
}  // namespace http
