#include "internal/dbmsproxy/dbmsproxy.h"

#include <gtest/gtest.h>

#include <mutex>

#include "libs/http/response_recorder.h"
#include "libs/http/script_server_testutil.h"
#include "libs/logger/json_handler.h"
#include "libs/logger/logger.h"

namespace kiv::dbmsproxy {
namespace {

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
    previous_ = logger::Default();
    logger::SetDefault(logger::Logger(logger::NewJSONHandler(log_, logger::Level::kDebug, false)));
  }
  void TearDown() override { logger::SetDefault(previous_); }

  http::ResponseRecorder Serve(http::Handler& h, const std::string& target,
                               const std::string& method = "GET") {
    http::Request r;
    r.method = method;
    r.url = *http::ParseRequestURI(target);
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
  http::ResponseRecorder none = Serve(**h, "/");
  EXPECT_EQ(none.code, 404);
  EXPECT_EQ(none.body, "404 page not found\n");
  http::ResponseRecorder unknown = Serve(**h, "/nosuch/x");
  EXPECT_EQ(unknown.code, 404);
  const std::string log = log_->All();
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
  deployments["b"].URI = "http://" + host + "/base?k=v";
  auto h = NewHandler(deployments);
  ASSERT_TRUE(h.ok());
  http::ResponseRecorder w = Serve(**h, "/p/a/b?x=1");
  EXPECT_EQ(w.code, 401);
  EXPECT_EQ(w.body, "denied");
  EXPECT_FALSE(w.sent_header.Has("Www-Authenticate"));
  Serve(**h, "/p");
  Serve(**h, "/b/a/b?x=1");
  const std::vector<std::string> heads = db.heads();
  ASSERT_EQ(heads.size(), 3u);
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
  http::ResponseRecorder w = Serve(**h, "/p/big");
  EXPECT_EQ(w.code, 502);
  EXPECT_EQ(w.body, "");
  EXPECT_NE(log_->All().find("\"level\":\"ERROR\",\"msg\":\"DB proxy: reply too large"),
            std::string::npos)
      << log_->All();

  small.max_reply_bytes = 20;  // exactly at the limit is fine
  auto fits = NewHandler(One("p", "http://127.0.0.1:" + std::to_string(db.port())), small);
  EXPECT_EQ(Serve(**fits, "/p/big").body, "0123456789abcdefghij");
}

TEST_F(DBProxyTest, UpstreamBodyBreakingOffIsAnswered502) {
  http::ScriptServer db([](const std::string&) {
    return http::ScriptServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n01234", true};
  });
  auto h = NewHandler(One("p", "http://127.0.0.1:" + std::to_string(db.port())));
  ASSERT_TRUE(h.ok());
  http::ResponseRecorder w = Serve(**h, "/p/cut");
  EXPECT_EQ(w.code, 502);
  EXPECT_EQ(w.body, "");
}

TEST_F(DBProxyTest, TimeLimitAnswers503AndCancelsTheExchange) {
  http::ScriptServer db([](const std::string&) { return http::ScriptServer::Reply{}; });
  Options quick;
  quick.time_limit = std::chrono::milliseconds(50);
  auto h = NewHandler(One("p", "http://127.0.0.1:" + std::to_string(db.port())), quick);
  ASSERT_TRUE(h.ok());
  http::ResponseRecorder w = Serve(**h, "/p/slow");
  EXPECT_EQ(w.code, 503);
  EXPECT_EQ(w.body, "Request timed out");
}

}  // namespace
}  // namespace kiv::dbmsproxy
