#include "libs/http/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <latch>
#include <string>
#include <thread>

#include "libs/http/fileserver.h"
#include "libs/http/handler_pool.h"
#include "libs/http/mux.h"
#include "libs/http/served_file_testutil.h"
#include "libs/http/status.h"

namespace http {
namespace {

// A blocking loopback client that speaks raw bytes.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // A server fault fails the test in seconds instead of hanging it.
    timeval limit{.tv_sec = 20, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
  ~RawClient() { Close(); }

  bool connected() const { return connected_; }
  void Send(std::string_view data) {
    ASSERT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
  }
  // Sends what the server takes before it closes; true when all of it went.
  bool SendAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Shrinks the receive buffer, so that a server's large response fills the socket soon.
  void SmallReceiveBuffer() {
    int size = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Reads one response: the head, then a body framed by Content-Length or chunks (not decoded),
  // or up to the end of the stream. Returns "" on end of stream before a head.
  std::string ReadResponse(bool head_request = false) {
    while (buffer_.find("\r\n\r\n") == std::string::npos) {
      if (!Fill()) return "";
    }
    size_t head_end = buffer_.find("\r\n\r\n") + 4;
    std::string head = buffer_.substr(0, head_end);
    size_t body_len = std::string::npos;
    if (size_t p = head.find("Content-Length: "); p != std::string::npos) {
      body_len = std::stoul(head.substr(p + 16));
    }
    if (head_request || head.starts_with("HTTP/1.1 1") || head.find(" 204 ") != std::string::npos ||
        head.find(" 304 ") != std::string::npos) {
      body_len = 0;
    }
    if (head.find("Transfer-Encoding: chunked") != std::string::npos) {
      while (buffer_.find("\r\n0\r\n\r\n", head_end - 2) == std::string::npos) {
        if (!Fill()) break;
      }
      size_t end = buffer_.find("\r\n0\r\n\r\n", head_end - 2) + 7;
      std::string out = buffer_.substr(0, end);
      buffer_.erase(0, end);
      return out;
    }
    if (body_len == std::string::npos) {
      while (Fill()) {
      }
      body_len = buffer_.size() - head_end;
    }
    while (buffer_.size() < head_end + body_len) {
      if (!Fill()) break;
    }
    std::string out = buffer_.substr(0, head_end + body_len);
    buffer_.erase(0, out.size());
    return out;
  }

  std::string ReadN(size_t n) {
    while (buffer_.size() < n && Fill()) {
    }
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, out.size());
    return out;
  }

  // True when the server closed the connection (reads the end of the stream).
  bool AtEOF() { return buffer_.empty() && !Fill(); }

 private:
  bool Fill() {
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

std::string Body(const std::string& response) {
  size_t p = response.find("\r\n\r\n");
  return p == std::string::npos ? "" : response.substr(p + 4);
}

// A server on a loopback port, served on a thread of its own.
class ServerFixture : public ::testing::Test {
 protected:
  void Start(HandlerPtr handler, ServerOptions options = {}) {
    options.addr = "127.0.0.1:0";
    options.handler = std::move(handler);
    if (options.read_timeout.count() == 0) options.read_timeout = std::chrono::seconds(30);
    server_ = std::make_unique<Server>(std::move(options));
    base::Result<int> port = server_->Listen();
    ASSERT_TRUE(port.ok()) << port.error().Message();
    port_ = *port;
    served_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }

  void TearDown() override {
    if (server_) {
      EXPECT_FALSE(server_->Shutdown(base::Background()));
      EXPECT_EQ(served_.get(), ErrServerClosed());
      server_.reset();
    }
  }

  std::unique_ptr<Server> server_;
  std::future<base::Error> served_;
  int port_ = 0;
};

HandlerPtr Echo() {
  return MakeHandler([](ResponseWriter& w, Request& r) {
    base::Result<std::string> body = ReadAll(*r.body);
    w.header().Set("X-Method", r.method);
    w.header().Set("X-Path", r.url.path);
    w.header().Set("X-Host", r.host);
    (void)w.Write(r.method + " " + r.url.RequestURI() + " " + *body);
  });
}

TEST_F(ServerFixture, KeepAliveServesSeveralRequestsOnOneConnection) {
  Start(Echo());
  RawClient c(port_);
  ASSERT_TRUE(c.connected());
  c.Send("GET /a?x=1 HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string first = c.ReadResponse();
  EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first;
  EXPECT_NE(first.find("Content-Length: 11\r\n"), std::string::npos) << first;
  EXPECT_NE(first.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(first.find("X-Host: h\r\n"), std::string::npos);
  EXPECT_NE(first.find("Date: "), std::string::npos);
  EXPECT_EQ(Body(first), "GET /a?x=1 ");
  // Two pipelined requests, the second with a body.
  c.Send("POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabcGET /c HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(Body(c.ReadResponse()), "POST /b abc");
  EXPECT_EQ(Body(c.ReadResponse()), "GET /c ");
}

TEST_F(ServerFixture, ResponseFraming) {
  Start(MakeHandler([](ResponseWriter& w, Request& r) {
    if (r.url.path == "/chunked") {
      (void)w.Write("part1");
      (void)w.Flush();
      (void)w.Write("part2");
    } else if (r.url.path == "/empty") {
      w.WriteHeader(kStatusNoContent);
      EXPECT_EQ(w.Write("x"), ErrBodyNotAllowed());
    } else if (r.url.path == "/length") {
      w.header().Set("Content-Length", "2");
      (void)w.Write("ok");
      EXPECT_TRUE(w.Write("more"));
    } else if (r.url.path == "/odd") {
      // A line break in a value must not start a field of its own.
      w.header().Set("X-Note", "a\r\nSet-Cookie: b\nc");
      w.WriteHeader(599);
    } else {
      (void)w.Write("OK");
    }
  }));
  RawClient c(port_);
  c.Send("GET /odd HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string odd = c.ReadResponse();
  EXPECT_TRUE(odd.starts_with("HTTP/1.1 599 status code 599\r\n")) << odd;
  EXPECT_NE(odd.find("\r\nX-Note: a  Set-Cookie: b c\r\n"), std::string::npos) << odd;
  EXPECT_EQ(odd.find("\r\nSet-Cookie"), std::string::npos) << odd;

  c.Send("GET /chunked HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string chunked = c.ReadResponse();
  EXPECT_NE(chunked.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << chunked;
  EXPECT_EQ(Body(chunked), "5\r\npart1\r\n5\r\npart2\r\n0\r\n\r\n");

  c.Send("HEAD /ok HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string head = c.ReadResponse(true);
  EXPECT_NE(head.find("Content-Length: 2\r\n"), std::string::npos) << head;
  EXPECT_EQ(Body(head), "");

  c.Send("GET /empty HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string empty = c.ReadResponse();
  EXPECT_TRUE(empty.starts_with("HTTP/1.1 204 No Content\r\n")) << empty;
  EXPECT_EQ(empty.find("Content-Length"), std::string::npos);

  c.Send("GET /length HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(Body(c.ReadResponse()), "ok");
}

TEST_F(ServerFixture, ConnectionCloseAndHTTP10) {
  Start(Echo());
  {
    RawClient c(port_);
    c.Send("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    std::string r = c.ReadResponse();
    EXPECT_NE(r.find("Connection: close\r\n"), std::string::npos) << r;
    EXPECT_TRUE(c.AtEOF());
  }
  {
    RawClient c(port_);
    c.Send("GET / HTTP/1.0\r\n\r\n");
    std::string r = c.ReadResponse();
    EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n")) << r;
    EXPECT_TRUE(c.AtEOF());
  }
  {
    RawClient c(port_);
    c.Send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_NE(c.ReadResponse().find("Connection: keep-alive\r\n"), std::string::npos);
    c.Send("GET /again HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(Body(c.ReadResponse()), "GET /again ");
  }
}

TEST_F(ServerFixture, MalformedAndOversizedRequests) {
  ServerOptions options;
  options.max_header_bytes = 1024;
  options.max_body_bytes = 8;
  Start(Echo(), std::move(options));
  struct Case {
    std::string request;
    std::string status_line;
  };
  const Case cases[] = {
      {"NOT HTTP\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request: missing required Host header\r\n"},
      {"GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(2000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\n\r\n123456789",
       "HTTP/1.1 413 Request Entity Too Large\r\n"},
  };
  for (const Case& tc : cases) {
    RawClient c(port_);
    c.Send(tc.request);
    std::string r = c.ReadResponse();
    EXPECT_TRUE(r.starts_with(tc.status_line)) << tc.request.substr(0, 40) << " → " << r;
    EXPECT_TRUE(c.AtEOF());
  }
}

// Requests whose head or framing the server refuses: each gets its status and a closed connection,
// and the bytes after the head are never read as a request of their own.
TEST_F(ServerFixture, HostileHeadsAndFraming) {
  Start(Echo());
  const std::string big(70 * 1024, 'a');
  struct Case {
    std::string name;
    std::string request;
    std::string status_line;
  };
  const Case cases[] = {
      {"long field value", "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + big + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"long field name", "GET / HTTP/1.1\r\nHost: h\r\n" + big + ": 1\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"long cookie", "GET / HTTP/1.1\r\nHost: h\r\nCookie: a=" + big + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"long range", "GET / HTTP/1.1\r\nHost: h\r\nRange: bytes=" + big + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"long trailer",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nX-T: " + big +
           "\r\n\r\n",
       "HTTP/1.1 4"},
      {"endless chunk extension",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1;ext=" + big + big,
       "HTTP/1.1 400 Bad Request\r\n"},
      {"transfer coding after chunked",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, gzip\r\n\r\n"
       "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"NUL in the decoded path", "GET /assets/app.js%00.html HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"unknown transfer coding",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: xchunked\r\n\r\n"
       "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const Case& tc : cases) {
    RawClient c(port_);
    c.SendAll(tc.request);
    std::string r = c.ReadResponse();
    EXPECT_TRUE(r.starts_with(tc.status_line)) << tc.name << " → " << r.substr(0, 80);
    EXPECT_TRUE(c.AtEOF()) << tc.name;
  }
  // The server is still there.
  RawClient c(port_);
  c.Send("GET /after HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(Body(c.ReadResponse()), "GET /after ");
}

// A body that arrives faster than it is parsed is read in a loop, not by recursion that would
// overflow the I/O thread's stack.
TEST_F(ServerFixture, LargeBodyArrivingAtOnce) {
  Start(MakeHandler([](ResponseWriter& w, Request& r) {
    base::Result<std::string> body = ReadAll(*r.body);
    (void)w.Write(std::to_string(body.ok() ? body->size() : 0));
  }));
  for (const char* framing : {"Content-Length: 16777216", "Transfer-Encoding: chunked"}) {
    const bool chunked = std::string_view(framing).starts_with("Transfer");
    std::string body(16 << 20, 'b');
    std::string request = "POST / HTTP/1.1\r\nHost: h\r\n" + std::string(framing) + "\r\n\r\n";
    if (chunked) {
      request += "1000000\r\n" + body + "\r\n0\r\n\r\n";
    } else {
      request += body;
    }
    RawClient c(port_);
    // The whole request is in the socket before the server reads much of it.
    auto sent = std::async(std::launch::async, [&] { return c.SendAll(request); });
    EXPECT_EQ(Body(c.ReadResponse()), "16777216") << framing;
    EXPECT_TRUE(sent.get());
  }
}

// A handler's body shorter than its declared length ends the connection after it; a length that
// is not a number is dropped and the server frames the body itself.
TEST_F(ServerFixture, DeclaredLengthIsKeptToOrTheConnectionCloses) {
  Start(MakeHandler([](ResponseWriter& w, Request& r) {
    if (r.url.path == "/short") {
      w.header().Set("Content-Length", "10");
      (void)w.Write("abc");
    } else {
      w.header().Set("Content-Length", "12abc");
      (void)w.Write("whole");
    }
  }));
  RawClient c(port_);
  c.Send("GET /bad-length HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string r = c.ReadResponse();
  EXPECT_NE(r.find("Content-Length: 5\r\n"), std::string::npos) << r;
  EXPECT_EQ(Body(r), "whole");
  c.Send("GET /short HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.ReadN(1000).substr(0, 17), "HTTP/1.1 200 OK\r\n");  // reads to the end of the stream
  EXPECT_TRUE(c.AtEOF());
}

// A client that never reads a large response: the write limit closes the connection, the
// handler's write fails and its request Context ends.
TEST_F(ServerFixture, WriteLimitClosesAConnectionThatIsNotRead) {
  ServerOptions options;
  options.write_timeout = std::chrono::milliseconds(200);
  std::promise<bool> handler_saw;
  Start(MakeHandler([&](ResponseWriter& w, Request& r) {
    const std::string block(64 * 1024, 'x');
    base::Error err;
    for (int i = 0; i < 50 * 16 && !err; ++i) err = w.Write(block);
    handler_saw.set_value(err && r.ctx.Done());
  }), std::move(options));
  RawClient c(port_);
  c.SmallReceiveBuffer();
  c.Send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n");
  auto saw = handler_saw.get_future();
  ASSERT_EQ(saw.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(saw.get());
}

// With every handler thread busy and the queue full, a request is answered 503 with Retry-After
// at once, and one that is answered at once still gets its answer.
TEST_F(ServerFixture, FullPoolAnswersBusy) {
  PoolLimits limits;
  limits.max_threads = 1;
  limits.max_queue = 0;
  ThreadPool pool(limits);
  std::latch started(1);
  std::latch release(1);
  ServerOptions options;
  options.pool = &pool;
  auto mux = std::make_shared<ServeMux>();
  mux->Handle("/", MakeHandler([&](ResponseWriter& w, Request& r) {
    if (r.url.path == "/hold") {
      started.count_down();
      release.wait();
    }
    (void)w.Write("done");
  }));
  mux->Handle("/health", AtOnce(MakeHandler([](ResponseWriter& w, Request&) { (void)w.Write("OK"); })));
  Start(mux, std::move(options));
  RawClient held(port_);
  held.Send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n");
  started.wait();
  // Answered on the I/O thread: needs no pool thread, also for several pipelined requests.
  RawClient health(port_);
  health.Send("GET /health HTTP/1.1\r\nHost: h\r\n\r\nGET /health HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(Body(health.ReadResponse()), "OK");
  EXPECT_EQ(Body(health.ReadResponse()), "OK");
  RawClient other(port_);
  other.Send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string busy = other.ReadResponse();
  EXPECT_TRUE(busy.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << busy;
  EXPECT_NE(busy.find("Retry-After: 1\r\n"), std::string::npos) << busy;
  release.count_down();
  EXPECT_EQ(Body(held.ReadResponse()), "done");
  held.Close();
  other.Close();
  EXPECT_FALSE(server_->Shutdown(base::Background()));
  EXPECT_EQ(served_.get(), ErrServerClosed());
  server_.reset();  // before the pool it runs on
}

// File bodies go by sendfile on plain sockets, from a handler thread or queued on the I/O thread:
// whole, as a range, and the connection goes on.
TEST_F(ServerFixture, FileBodies) {
  std::string contents;
  for (int i = 0; contents.size() < (1 << 20) + 5; ++i) contents += std::to_string(i) + ",";
  ServedFile file(contents);
  auto mux = file.mux();
  Start(mux);
  RawClient c(port_);
  c.Send("GET /f HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(Body(c.ReadResponse()), contents);
  // On the I/O thread the file is queued behind the head, also when pipelined.
  c.Send("GET /now HTTP/1.1\r\nHost: h\r\n\r\nGET /now HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(Body(c.ReadResponse()), contents);
  EXPECT_EQ(Body(c.ReadResponse()), contents);
  c.Send("GET /f HTTP/1.1\r\nHost: h\r\nRange: bytes=100000-100009\r\n\r\n");
  std::string part = c.ReadResponse();
  EXPECT_TRUE(part.starts_with("HTTP/1.1 206 Partial Content\r\n")) << part.substr(0, 100);
  EXPECT_EQ(Body(part), contents.substr(100000, 10));
  c.Send("GET /f HTTP/1.1\r\nHost: h\r\nRange: bytes=0-1,-2\r\n\r\n");
  EXPECT_NE(Body(c.ReadResponse()).find(contents.substr(contents.size() - 2)), std::string::npos);
}

TEST_F(ServerFixture, ExpectContinueIsAnsweredBeforeTheBody) {
  Start(Echo());
  RawClient c(port_);
  c.Send("PUT /u HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(c.ReadResponse(), "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("data");
  EXPECT_EQ(Body(c.ReadResponse()), "PUT /u data");
}

TEST_F(ServerFixture, ClientLeavingCancelsTheRequestContext) {
  std::promise<base::Error> seen;
  std::latch started(1);
  Start(MakeHandler([&](ResponseWriter&, Request& r) {
    started.count_down();
    r.ctx.Wait();
    seen.set_value(r.ctx.Err());
  }));
  RawClient c(port_);
  c.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  started.wait();
  c.Close();
  EXPECT_EQ(seen.get_future().get(), base::Canceled());
}

TEST_F(ServerFixture, IdleConnectionIsClosedAfterTheIdleLimit) {
  ServerOptions options;
  options.idle_timeout = std::chrono::milliseconds(1);
  Start(Echo(), std::move(options));
  RawClient c(port_);
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(Body(c.ReadResponse()), "GET / ");
  EXPECT_TRUE(c.AtEOF());
}

TEST_F(ServerFixture, ReadLimitDoesNotCutALongHandler) {
  ServerOptions options;
  options.read_timeout = std::chrono::milliseconds(1);
  std::latch release(1);
  Start(MakeHandler([&](ResponseWriter& w, Request& r) {
    // Outlives the read limit by far: waits until the client's second connection is answered.
    if (r.url.path == "/long") release.wait();
    EXPECT_FALSE(r.ctx.Done());
    (void)w.Write("done");
  }), std::move(options));
  RawClient c(port_);
  c.Send("GET /long HTTP/1.1\r\nHost: h\r\n\r\n");
  {
    RawClient other(port_);
    other.Send("GET /quick HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(Body(other.ReadResponse()), "done");
    EXPECT_TRUE(other.AtEOF());  // its idle wait (the read limit) has passed
  }
  release.count_down();
  EXPECT_EQ(Body(c.ReadResponse()), "done");
}

TEST_F(ServerFixture, ShutdownWaitsForActiveRequestsAndClosesIdleOnes) {
  std::latch started(1);
  std::latch release(1);
  Start(MakeHandler([&](ResponseWriter& w, Request& r) {
    if (r.url.path == "/slow") {
      started.count_down();
      release.wait();
    }
    (void)w.Write("finished");
  }));
  RawClient idle(port_);
  idle.Send("GET /quick HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(Body(idle.ReadResponse()), "finished");
  RawClient busy(port_);
  busy.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  started.wait();

  auto shutdown = std::async(std::launch::async, [this] { return server_->Shutdown(base::Background()); });
  EXPECT_EQ(served_.get(), ErrServerClosed());  // serving ends as soon as shutdown begins
  EXPECT_TRUE(idle.AtEOF());
  RawClient late(port_);
  EXPECT_FALSE(late.connected());
  EXPECT_EQ(shutdown.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  release.count_down();
  std::string r = busy.ReadResponse();
  EXPECT_EQ(Body(r), "finished");
  EXPECT_NE(r.find("Connection: close\r\n"), std::string::npos);
  // The server closes its side after the last response and waits for the client's end of the
  // stream, which a client that read the answer sends.
  EXPECT_TRUE(busy.AtEOF());
  busy.Close();
  EXPECT_FALSE(shutdown.get());
  server_.reset();
}

TEST_F(ServerFixture, ShutdownBeforeServingMakesServeReturnAtOnce) {
  ServerOptions options;
  options.addr = "127.0.0.1:0";
  options.handler = Echo();
  Server server(std::move(options));
  EXPECT_FALSE(server.Shutdown(base::Background()));
  EXPECT_EQ(server.Serve(), ErrServerClosed());
}

TEST_F(ServerFixture, ListenOnAPortInUseFails) {
  Start(Echo());
  ServerOptions options;
  options.addr = "127.0.0.1:" + std::to_string(port_);
  options.handler = Echo();
  Server second(std::move(options));
  base::Error err = second.Serve();
  EXPECT_EQ(err.Message(),
            "listen tcp 127.0.0.1:" + std::to_string(port_) + ": bind: address already in use");
}

TEST_F(ServerFixture, HijackHandsOverTheStream) {
  Start(MakeHandler([](ResponseWriter& w, Request&) {
    base::Result<std::unique_ptr<Conn>> conn = w.Hijack();
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    EXPECT_EQ(w.Write("x"), ErrHijacked());
    (void)(*conn)->Write("HTTP/1.1 101 Switching Protocols\r\n\r\n");
    char buf[64];
    // Echo what the client sends until it closes its side.
    for (;;) {
      base::Result<size_t> n = (*conn)->Read(buf);
      if (!n.ok() || *n == 0) break;
      (void)(*conn)->Write(std::string_view(buf, *n));
    }
    (*conn)->Close();
  }));
  RawClient c(port_);
  c.Send("GET /up HTTP/1.1\r\nHost: h\r\nUpgrade: x\r\nConnection: Upgrade\r\n\r\nearly");
  EXPECT_EQ(c.ReadResponse(), "HTTP/1.1 101 Switching Protocols\r\n\r\n");
  c.Send("late");
  EXPECT_EQ(c.ReadN(9), "earlylate");
  c.Close();
}

}  // namespace
}  // namespace http
