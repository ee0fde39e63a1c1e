/*
 * Tests the proxy against a ScriptServer upstream that answers each request with a scripted raw
 * reply. The client side is a ResponseRecorder, and the raw heads the upstream received are
 * checked as text. To() builds options aimed at the upstream, and Incoming() builds the client's
 * request. The upgrade test puts a socket pair in place of the client connection: a HijackRecorder
 * hands one end to the proxy through Hijack, and the test speaks through the other.
 */
#include "libs/http/reverseproxy.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "libs/http/response_recorder.h"
#include "libs/http/script_server_testutil.h"

namespace http {
namespace {

// Aims every request at the script server, keeping the path.
ReverseProxyOptions To(const ScriptServer& upstream) {
  ReverseProxyOptions o;
  const std::string host = "127.0.0.1:" + std::to_string(upstream.port());
  // Sets both url.host and the Host value sent upstream; the path and query of the incoming
  // request stay as they are.
  o.rewrite = [host](ProxyRequest& pr) {
    pr.out.url.scheme = "http";
    pr.out.url.host = host;
    pr.out.host = host;
  };
  // Each proxy gets a Transport of its own instead of DefaultTransport().
  o.transport = std::make_shared<Transport>();
  return o;
}

Request Incoming(const std::string& method, const std::string& target) {
  Request r;
  r.method = method;
  r.url = *ParseRequestURI(target);
  r.ctx = base::Background();
  return r;
}

// An upstream body that breaks off is never passed on as complete, whatever its framing; a head
// with a field that is not valid is refused as a whole and never reaches the client.
TEST(ReverseProxyTest, BrokenUpstreamRepliesAreCutShort) {
  // The first two heads are valid, so 200 is written before the body breaks off and the proxy then
  // calls Abort. In the last two the head itself fails to parse, so RoundTrip fails and the
  // default error hook answers 502 without aborting.
  const struct {
    const char* name;
    const char* reply;
    bool aborted;
    int code;
  } cases[] = {
      {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n12345", true, 200},
      {"unfinished chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n12345\r\n",
       true, 200},
      {"bare CR in a value", "HTTP/1.1 200 OK\r\nX-Bad: a\rb\r\nContent-Length: 5\r\n\r\n12345",
       false, 502},
      {"space in a name", "HTTP/1.1 200 OK\r\nX Bad: a\r\nContent-Length: 5\r\n\r\n12345", false,
       502},
      {"whole body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n12345", false, 200},
  };
  for (const auto& tc : cases) {
    ScriptServer upstream([&](const std::string&) { return ScriptServer::Reply{tc.reply, true}; });
    HandlerPtr proxy = NewReverseProxy(To(upstream));
    Request r = Incoming("GET", "/x");
    ResponseRecorder w;
    proxy->ServeHTTP(w, r);
    EXPECT_EQ(w.aborted, tc.aborted) << tc.name;
    EXPECT_EQ(w.code, tc.code) << tc.name;
    // Also holds for the 502 cases: the error hook writes no fields of its own.
    EXPECT_FALSE(w.sent_header.Has("X-Bad")) << tc.name;
  }
}

TEST(ReverseProxyTest, HopByHopAndForwardingHeadersStayBehind) {
  ScriptServer upstream([](const std::string&) {
    return ScriptServer::Reply{
        "HTTP/1.1 200 OK\r\nConnection: X-Resp-Hop\r\nX-Resp-Hop: 1\r\nKeep-Alive: timeout=5\r\n"
        "X-Kept: y\r\nContent-Length: 2\r\n\r\nok"};
  });
  HandlerPtr proxy = NewReverseProxy(To(upstream));
  // The escaped path must reach the upstream's request line unchanged.
  Request r = Incoming("GET", "/a%20b?q=1");
  // Connection names X-Custom, so X-Custom is dropped upstream. The keep-alive token is deleted
  // too, but no field of that name is set.
  r.header.Set("Connection", "X-Custom, keep-alive");
  r.header.Set("X-Custom", "1");
  r.header.Set("Keep-Alive", "300");
  r.header.Set("Proxy-Authorization", "Basic eA==");
  r.header.Set("X-Forwarded-For", "10.0.0.1");
  r.header.Set("Forwarded", "for=10.0.0.1");
  r.header.Set("Authorization", "Bearer t");
  // Only "trailers" survives: Te is removed as hop-by-hop and then set back to "trailers" because
  // the client asked for it.
  r.header.Set("Te", "trailers, deflate");
  ResponseRecorder w;
  proxy->ServeHTTP(w, r);

  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.body, "ok");
  EXPECT_EQ(w.sent_header.Get("X-Kept"), "y");
  for (const char* gone : {"Connection", "X-Resp-Hop", "Keep-Alive"}) {
    EXPECT_FALSE(w.sent_header.Has(gone)) << gone;
  }
  // Index 0 is the head of the only request this upstream served.
  const std::string head = upstream.heads().at(0);
  EXPECT_EQ(head.rfind("GET /a%20b?q=1 HTTP/1.1\r\n", 0), 0u) << head;
  // Authorization is end-to-end, so it passes through.
  EXPECT_NE(head.find("Authorization: Bearer t\r\n"), std::string::npos);
  EXPECT_NE(head.find("Te: trailers\r\n"), std::string::npos);
  for (const char* gone : {"Connection", "X-Custom", "Keep-Alive", "Proxy-Authorization",
                           "X-Forwarded-For", "Forwarded"}) {
    EXPECT_EQ(head.find(std::string(gone) + ":"), std::string::npos) << gone << "\n" << head;
  }
}

TEST(ReverseProxyTest, ResponseHookAndErrors) {
  ScriptServer upstream([](const std::string&) {
    return ScriptServer::Reply{
        "HTTP/1.1 401 Unauthorized\r\nWww-Authenticate: Basic\r\nContent-Length: 0\r\n\r\n"};
  });
  ReverseProxyOptions o = To(upstream);
  o.modify_response = [](Response& resp) {
    resp.header.Del("Www-Authenticate");
    return base::Error();
  };
  ResponseRecorder w;
  Request r = Incoming("GET", "/");
  NewReverseProxy(o)->ServeHTTP(w, r);
  EXPECT_EQ(w.code, 401);
  EXPECT_FALSE(w.sent_header.Has("Www-Authenticate"));

  // A hook error and an unreachable upstream both reach the default error hook: 502, no body.
  std::vector<std::string> lines;
  o.error_log = [&](std::string_view line) { lines.emplace_back(line); };
  // The hook's error replaces the upstream's 401 with the default hook's 502 and one log line.
  o.modify_response = [](Response&) { return base::New("refused"); };
  ResponseRecorder refused;
  NewReverseProxy(o)->ServeHTTP(refused, r);
  EXPECT_EQ(refused.code, 502);
  EXPECT_EQ(refused.body, "");

  o.modify_response = nullptr;
  // Port 1 has no listener on the loopback address, so the dial fails and RoundTrip returns an
  // error.
  o.rewrite = [](ProxyRequest& pr) {
    pr.out.url.scheme = "http";
    pr.out.url.host = "127.0.0.1:1";
  };
  ResponseRecorder unreachable;
  NewReverseProxy(o)->ServeHTTP(unreachable, r);
  EXPECT_EQ(unreachable.code, 502);
  EXPECT_EQ(unreachable.body, "");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "http: proxy error: refused");
  // Only the prefix is compared, because the rest is the system's text for the connect error.
  EXPECT_EQ(lines[1].rfind("http: proxy error: dial tcp 127.0.0.1:1: connect: ", 0), 0u);
}

TEST(ReverseProxyTest, UnknownLengthIsStreamedAndFlushed) {
  ScriptServer upstream([](const std::string&) {
    return ScriptServer::Reply{
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n"};
  });
  ResponseRecorder w;
  Request r = Incoming("POST", "/");
  r.body = MakeStringBody("payload");
  r.content_length = 7;
  NewReverseProxy(To(upstream))->ServeHTTP(w, r);
  EXPECT_EQ(w.body, "abcdef");
  EXPECT_GT(w.flushes, 0);
  // Transfer-Encoding is hop-by-hop and is removed from the reply before the header is copied to
  // the client.
  EXPECT_FALSE(w.sent_header.Has("Transfer-Encoding"));
  // Content-Length 7 with the body "payload" shows the request body was forwarded with its
  // declared length.
  EXPECT_NE(upstream.heads().at(0).find("Content-Length: 7\r\n\r\npayload"), std::string::npos);
}

// A connection end over a socket pair, as the server hands out on Hijack.
class FdConn final : public Conn {
 public:
  explicit FdConn(int fd) : fd_(fd) {}
  // The fd is closed only here; Close and CloseWrite only shut it down. That wakes a read blocked
  // on another thread, which is how Tunnel ends its second copier.
  ~FdConn() override { close(fd_); }
  base::Result<size_t> Read(std::span<char> buf) override {
    ssize_t n = read(fd_, buf.data(), buf.size());
    if (n < 0) return base::New("read failed");
    return static_cast<size_t>(n);
  }
  base::Error Write(std::string_view data) override {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE. A short send
    // also counts as a failure.
    return send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size())
               ? base::Error()
               : base::New("write failed");
  }
  void CloseWrite() override { shutdown(fd_, SHUT_WR); }
  void Close() override { shutdown(fd_, SHUT_RDWR); }
  std::string RemoteAddr() const override { return "pipe"; }

 private:
  int fd_;
};

class HijackRecorder final : public ResponseWriter {
 public:
  explicit HijackRecorder(int fd) : fd_(fd) {}
  Header& header() override { return header_; }
  void WriteHeader(int status) override { code = status; }
  base::Error Write(std::string_view) override { return {}; }
  base::Result<std::unique_ptr<Conn>> Hijack() override {
    // Each call wraps the same fd in a new FdConn, which takes over closing it.
    return std::unique_ptr<Conn>(std::make_unique<FdConn>(fd_));
  }
  int code = 0;

 private:
  Header header_;
  int fd_;
};

TEST(ReverseProxyTest, UpgradeTunnelCopiesBothWays) {
  ScriptServer upstream([](const std::string& head) {
    EXPECT_NE(head.find("Connection: Upgrade\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("Upgrade: websocket\r\n"), std::string::npos) << head;
    ScriptServer::Reply reply{
        "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n"};
    // The echo loop ends when the proxy shuts down its upstream end, and read returns 0.
    reply.take_over = [](int fd) {  // echoes until the proxy closes
      char buf[256];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) {
        if (write(fd, buf, static_cast<size_t>(n)) != n) break;
      }
      shutdown(fd, SHUT_RDWR);
    };
    return reply;
  });
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  Request r = Incoming("GET", "/ws");
  r.header.Set("Connection", "Upgrade");
  r.header.Set("Upgrade", "websocket");
  HijackRecorder w(pair[1]);
  // ServeHTTP runs on its own thread because Tunnel blocks until either side of the tunnel ends.
  std::thread serve([&] { NewReverseProxy(To(upstream))->ServeHTTP(w, r); });

  const std::string hello = "ping";
  ASSERT_EQ(write(pair[0], hello.data(), hello.size()), 4);
  std::string got;
  char buf[512];
  // The 101 head and the echoed bytes can arrive in separate reads, so reading continues until
  // "ping" has come back.
  while (got.find("ping") == std::string::npos) {
    ssize_t n = read(pair[0], buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << got;
  EXPECT_NE(got.find("Upgrade: websocket\r\n"), std::string::npos) << got;
  // The echo comes directly after the blank line that ends the head Tunnel wrote.
  EXPECT_TRUE(got.ends_with("\r\n\r\nping")) << got;
  // The proxy's copier from the client reads 0 and closes both ends. That stops the upstream
  // copier and the echo, so ServeHTTP returns.
  shutdown(pair[0], SHUT_RDWR);  // the client leaves: the tunnel ends
  serve.join();
  // pair[1] was closed by the FdConn that the proxy got from Hijack.
  close(pair[0]);
}

TEST(ReverseProxyTest, PathAndQueryJoins) {
  EXPECT_EQ(SingleJoiningSlash("/base/", "/a"), "/base/a");
  EXPECT_EQ(SingleJoiningSlash("/base", "a"), "/base/a");
  // The empty `a` has no trailing slash and `b` has a leading one, so the two are simply
  // concatenated.
  EXPECT_EQ(SingleJoiningSlash("", "/a"), "/a");
  EXPECT_EQ(JoinQuery("a=1", "b=2"), "a=1&b=2");
  EXPECT_EQ(JoinQuery("", "b=2"), "b=2");
}

}  // namespace
}  // namespace http
