/*
 * Runs the server with the h2 NextProto function over TLS and drives it from outside with the
 * openssl and curl command-line tools through popen. Each test gets a fresh temporary directory
 * holding a self-signed certificate. Start listens on a port the system picks and serves TLS on a
 * background thread, and TearDown shuts that server down and joins it. The tests check replies and
 * headers, several streams sharing one connection, the fallback to HTTP/1.1, and a graceful
 * shutdown that lets a blocked handler finish.
 */
#include "libs/http/http2.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "libs/http/server.h"

namespace http {
namespace {

namespace fs = std::filesystem;

// Returns only what the command writes to stdout; commands that need stderr redirect it themselves
// with 2>&1.
std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// An HTTPS server offering h2 and http/1.1, with a self-signed certificate made by openssl.
class HTTP2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/http2-XXXXXX";
    // mkdtemp fills in the XXXXXX of pattern in place; dir_ copies the result before pattern goes
    // out of scope.
    dir_ = mkdtemp(pattern);
    Shell(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj "
        "/CN=localhost -keyout " +
        dir_ + "/key.pem -out " + dir_ + "/cert.pem 2>&1");
    // The output of openssl is ignored; the existence of the certificate is the only check that it
    // worked.
    ASSERT_TRUE(fs::exists(dir_ + "/cert.pem"));
  }
  void TearDown() override {
    // serve_ is joinable only after Start and when the test has not joined it itself; Shutdown
    // makes ServeTLS return, so the join ends.
    if (serve_.joinable()) {
      (void)server_->Shutdown(base::Background());
      serve_.join();
    }
    fs::remove_all(dir_);
  }

  void Start(HandlerPtr handler) {
    ServerOptions o;
    // Port 0 lets the system choose; Listen reports the chosen port, which Curl then uses.
    o.addr = "127.0.0.1:0";
    o.handler = std::move(handler);
    o.tls.next_protos = {"h2", "http/1.1"};
    // Connections whose TLS handshake settles on h2 are handed to this function; all others stay
    // on HTTP/1.1.
    o.next_proto["h2"] = NewHTTP2Server();
    server_ = std::make_unique<Server>(std::move(o));
    auto port = server_->Listen();
    ASSERT_TRUE(port.ok());
    port_ = *port;
    serve_ =
        std::thread([this] { served_ = server_->ServeTLS(dir_ + "/cert.pem", dir_ + "/key.pem"); });
  }

  std::string Curl(const std::string& args, const std::string& path) {
    // -k accepts the self-signed certificate, and --max-time bounds a hanging exchange to 20
    // seconds.
    return Shell("curl -sk --http2 --max-time 20 " + args +
                 " https://127.0.0.1:" + std::to_string(port_) + path);
  }

  std::string dir_;
  std::unique_ptr<Server> server_;
  std::thread serve_;
  base::Error served_;
  int port_ = 0;
};

TEST_F(HTTP2Test, RequestsAndRepliesOverH2) {
  // Well beyond the initial flow control windows; shared with the handler threads, which may end
  // after this test's body.
  auto big = std::make_shared<const std::string>(3 << 20, 'x');
  Start(MakeHandler([big](ResponseWriter& w, Request& r) {
    if (r.url.path == "/big") {
      // 3 << 20 is 3145728 bytes, written in 100000-byte pieces: 31 full writes and a last one of
      // 45728. With no WriteHeader the status is 200.
      for (size_t off = 0; off < big->size(); off += 100000) {
        (void)w.Write(std::string_view(*big).substr(off, 100000));
      }
      return;
    }
    auto body = ReadAll(*r.body);
    w.header().Set("X-Proto", r.proto + " " + r.tls_protocol);
    w.header().Set("Content-Type", "text/plain");
    w.WriteHeader(201);
    (void)w.Write(r.method + " " + r.url.RequestURI() + " " + std::to_string(body->size()) + " " +
                  r.header.Get("X-Test") + " " + r.host.substr(0, 9));
  }));

  EXPECT_EQ(Curl("-o /dev/null -w '%{http_version} %{http_code} %{size_download}'", "/big"),
            "2 200 3145728");
  EXPECT_EQ(
      Curl("-H 'X-Test: yes' --data-binary @" + dir_ + "/cert.pem", "/echo?q=1").substr(0, 15),
      "POST /echo?q=1 ");
  // -I sends HEAD. curl prints HTTP/2 header names in lowercase, hence "x-proto".
  const std::string head = Curl("-I", "/echo");
  EXPECT_NE(head.find("HTTP/2 201"), std::string::npos) << head;
  EXPECT_NE(head.find("x-proto: HTTP/2.0 h2"), std::string::npos) << head;
  EXPECT_EQ(Curl("-H 'X-Test: t'", "/e"), "GET /e 0 t 127.0.0.1");
  // Several streams at once on one connection: one connect in total, every reply over h2.
  std::string urls;
  for (int i = 0; i < 6; ++i) {
    urls += " -o /dev/null https://127.0.0.1:" + std::to_string(port_) + "/m" + std::to_string(i);
  }
  const std::string lines = Shell(
      "curl -sk --http2 --parallel --parallel-max 6 --max-time 20 -w "
      "'%{http_version} %{http_code} %{num_connects}\\n'" +
      urls);
  int replies = 0, connects = 0;
  // Each line reads like "2 201 1": version, status, then connects made for that transfer. A sum
  // of 1 means the other five reused the first connection.
  for (size_t pos = 0; pos < lines.size();) {
    size_t end = lines.find('\n', pos);
    const std::string line = lines.substr(pos, end - pos);
    EXPECT_EQ(line.substr(0, 6), "2 201 ") << lines;
    connects += std::atoi(line.substr(6).c_str());
    ++replies;
    pos = end + 1;
  }
  EXPECT_EQ(replies, 6) << lines;
  EXPECT_EQ(connects, 1) << lines;
  // Clients that do not offer h2 still get HTTP/1.1.
  EXPECT_EQ(Shell("curl -sk --http1.1 -o /dev/null -w '%{http_version}' https://127.0.0.1:" +
                  std::to_string(port_) + "/e"),
            "1.1");
}

TEST_F(HTTP2Test, GracefulShutdownFinishesTheOpenRequest) {
  std::mutex mu;
  std::condition_variable cv;
  // Both flags are guarded by mu: the handler reports that it has entered, then blocks until
  // release.
  bool entered = false, release = false;
  Start(MakeHandler([&](ResponseWriter& w, Request&) {
    std::unique_lock<std::mutex> lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    (void)w.Write("finished");
  }));
  std::string reply;
  std::thread client([&] { reply = Curl("", "/slow"); });
  {
    std::unique_lock<std::mutex> lock(mu);
    // Waits until the request is inside the handler, so the stream is open when shutdown starts.
    cv.wait(lock, [&] { return entered; });
  }
  base::Error shutdown_err;
  // Shutdown blocks until the open stream finishes, so it runs on its own thread and the handler
  // is released only after that thread has started.
  std::thread stopper([&] { shutdown_err = server_->Shutdown(base::Background()); });
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
    cv.notify_all();
  }
  stopper.join();
  client.join();
  // Joined here, so TearDown does not shut the server down a second time.
  serve_.join();
  EXPECT_EQ(reply, "finished");
  EXPECT_FALSE(shutdown_err) << shutdown_err.Message();
}

}  // namespace
}  // namespace http
