/*
 * Tests the static front end against a temporary directory that holds an index page, one script
 * and an empty subdirectory. It also tests the development proxy against a scripted local server
 * that records the request heads it receives. The static cases cover the index fall-back, file
 * serving, path cleaning, method handling and that the index is read only once. The development
 * cases cover the rewritten request line and Host header, a refused connection and URLs that fail
 * to parse.
 */
#include "internal/frontend/frontend.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "libs/http/response_recorder.h"
#include "libs/http/script_server_testutil.h"

namespace kiv::frontend {
namespace {

namespace fs = std::filesystem;

class FrontendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, giving each test its own directory, which
    // TearDown removes.
    char pattern[] = "/tmp/frontend-XXXXXX";
    root_ = mkdtemp(pattern);
    Write("index.html", "<html>index</html>");
    Write("app.js", "console.log(1)");
    fs::create_directory(root_ + "/sub");
  }
  void TearDown() override { fs::remove_all(root_); }
  // Truncates first, so a later write in a test replaces the old contents entirely.
  void Write(const std::string& name, const std::string& contents) {
    std::ofstream(root_ + "/" + name, std::ios::trunc) << contents;
  }

  std::string root_;
};

http::ResponseRecorder Serve(http::Handler& h, const std::string& method,
                             const std::string& target) {
  http::Request r;
  r.method = method;
  r.url = *http::ParseRequestURI(target);
  http::ResponseRecorder w;
  h.ServeHTTP(w, r);
  return w;
}

TEST_F(FrontendTest, FilesAndTheIndexFallBack) {
  auto h = newStaticFrontendHandler(root_);
  ASSERT_TRUE(h.ok()) << h.error().Message();
  // "/sub" is a directory rather than a file, so it falls back to the index. "/x/../app.js/"
  // cleans to "/app.js". HEAD and POST are not GET, so they get the plain 404 without no-store.
  const struct {
    const char* method;
    const char* target;
    int code;
    const char* body;
    bool no_store;
  } cases[] = {
      {"GET", "/", 200, "<html>index</html>", true},
      {"GET", "/dashboards/42", 200, "<html>index</html>", true},
      {"GET", "/sub", 200, "<html>index</html>", true},
      {"GET", "/sub/", 200, "<html>index</html>", true},
      {"GET", "/app.js", 200, "console.log(1)", false},
      {"GET", "/x/../app.js/", 200, "console.log(1)", false},
      {"HEAD", "/", 404, "404 page not found\n", false},
      {"POST", "/app.js", 404, "404 page not found\n", false},
  };
  for (const auto& c : cases) {
    http::ResponseRecorder w = Serve(**h, c.method, c.target);
    EXPECT_EQ(w.code, c.code) << c.method << " " << c.target;
    EXPECT_EQ(w.body, c.body) << c.method << " " << c.target;
    EXPECT_EQ(w.sent_header.Get("Cache-Control") == "no-store", c.no_store) << c.target;
  }
  EXPECT_EQ(Serve(**h, "GET", "/").sent_header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(Serve(**h, "GET", "/app.js").sent_header.Get("Content-Type"),
            "text/javascript; charset=utf-8");
  // Asking for index.html by name is answered with a redirect, not with the page.
  EXPECT_EQ(Serve(**h, "GET", "/index.html").code, 301);

  // The index is read once; assets are read on every request.
  Write("index.html", "<html>changed</html>");
  Write("app.js", "console.log(2)");
  // The index is still the one read at construction, while app.js shows its new contents.
  EXPECT_EQ(Serve(**h, "GET", "/").body, "<html>index</html>");
  EXPECT_EQ(Serve(**h, "GET", "/app.js").body, "console.log(2)");
}

TEST_F(FrontendTest, MissingIndexStopsConstruction) {
  fs::remove(root_ + "/index.html");
  auto h = newStaticFrontendHandler(root_);
  ASSERT_FALSE(h.ok());
  // The message names the step and carries the lowercased system reason from opening the file.
  EXPECT_EQ(h.error().Message(),
            "failed to read index.html: open " + root_ + "/index.html: no such file or directory");
}

TEST_F(FrontendTest, PolicyHeaderOnEveryReply) {
  auto inner = newStaticFrontendHandler(root_);
  ASSERT_TRUE(inner.ok());
  // The policy header is set before the inner handler runs, so even the 404 for POST carries it.
  http::HandlerPtr h = withCSPHeader("default-src 'self'", *inner);
  for (const char* method : {"GET", "POST"}) {
    EXPECT_EQ(Serve(*h, method, "/").sent_header.Get("Content-Security-Policy"),
              "default-src 'self'")
        << method;
  }
}

TEST(DevFrontendTest, ProxiesToTheDevelopmentServer) {
  http::ScriptServer dev([](const std::string&) {
    return http::ScriptServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\ndev"};
  });
  const std::string host = "127.0.0.1:" + std::to_string(dev.port());
  // A non-empty development URL makes NewHandler return the proxy, so the given policy is not
  // applied, as checked below.
  auto h = NewHandler("http://" + host + "/base?q=1", std::string("default-src 'self'"));
  ASSERT_TRUE(h.ok());
  http::Request r;
  r.url = *http::ParseRequestURI("/src/a.ts?y=2");
  r.header.Set("X-Forwarded-For", "10.1.1.1");
  http::ResponseRecorder w;
  (*h)->ServeHTTP(w, r);
  EXPECT_EQ(w.body, "dev");
  EXPECT_FALSE(w.sent_header.Has("Content-Security-Policy"));
  const std::string head = dev.heads().at(0);
  // The request line joins the development path "/base" with "/src/a.ts" and puts the development
  // query "q=1" before the client's "y=2". The Host header is the development server's address.
  EXPECT_EQ(head.rfind("GET /base/src/a.ts?q=1&y=2 HTTP/1.1\r\nHost: " + host + "\r\n", 0), 0u)
      << head;
  // The client's X-Forwarded-For header is expected not to reach the development server.
  EXPECT_EQ(head.find("X-Forwarded"), std::string::npos) << head;

  // Port 1 on the loopback address is expected to refuse the connection, so the proxy answers 502
  // with an empty body.
  auto down = newDevFrontendHandler("http://127.0.0.1:1");
  ASSERT_TRUE(down.ok());
  http::ResponseRecorder failed;
  (*down)->ServeHTTP(failed, r);
  EXPECT_EQ(failed.code, 502);
  EXPECT_EQ(failed.body, "");

}

TEST(DevFrontendTest, AnUnusableAddressStopsConstruction) {
  // Each address fails in ParseURL, and the message is the parser's reason after the fixed prefix.
  const std::pair<std::string, std::string> cases[] = {
      {"http://[::1", "parse \"http://[::1\": missing ']' in host"},
      {"http://ho st:1", "parse \"http://ho st:1\": invalid character \" \" in host name"},
      {"http://h:port/", "parse \"http://h:port/\": invalid port \":port\" after host"},
      {"http://x/%zz", "parse \"http://x/%zz\": invalid URL escape \"%zz\""},
  };
  for (const auto& [url, reason] : cases) {
    base::Result<http::HandlerPtr> h = NewHandler(url, std::nullopt);
    ASSERT_FALSE(h.ok()) << url;
    EXPECT_EQ(h.error().Message(), "invalid development server URL: " + reason);
  }
  // A bare host and port, a bracketed IPv6 host with a path and a query, and a trailing slash all
  // parse.
  for (const char* url : {"http://127.0.0.1:5173", "https://[::1]:5173/app?x=1", "http://dev/"}) {
    EXPECT_TRUE(NewHandler(url, std::nullopt).ok()) << url;
  }
}

}  // namespace
}  // namespace kiv::frontend
