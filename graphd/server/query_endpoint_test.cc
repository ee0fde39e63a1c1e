// The HTTP query endpoint served on loopback and called like curl would: credentials, bodies,
// statements and their failures.
#include "graphd/server/query_endpoint.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <thread>

#include "graphd/engine.h"
#include "graphd/server/auth.h"
#include "libs/http/body.h"
#include "libs/http/client.h"
#include "libs/http/server.h"

namespace graphd::server {
namespace {

namespace json = boost::json;

// One endpoint reply; status stays 0 and body null when Post could not complete the request.
struct Answer {
  int status = 0;
  json::value body;
};

// Each test gets its own engine, authenticator and HTTP server on a free loopback port, served on
// a background thread; Post reaches it through a real HTTP client.
class QueryEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = std::move(*Engine::Open({}));
    // One user with the roles admin and reader, and one bearer token for that same user; the
    // tests' credentials are checked against these.
    auth_ = std::make_unique<Authenticator>(
        std::vector<UserEntry>{{"alice", "secret", {"admin", "reader"}}},
        std::vector<TokenEntry>{{"fresh-token", "alice", std::nullopt}}, false);
    http::ServerOptions options;
    // Port 0 lets the system pick a free port, which Listen returns. Listening before the serving
    // thread starts means the port is known before any request is sent.
    options.addr = "127.0.0.1:0";
    options.handler = NewQueryEndpoint(*engine_, *auth_);
    server_ = std::make_unique<http::Server>(std::move(options));
    auto port = server_->Listen();
    ASSERT_TRUE(port.ok());
    port_ = *port;
    serving_ = std::thread([this] { (void)server_->Serve(); });
  }

  // The server is stopped before its thread is joined, since that thread is the one running Serve.
  void TearDown() override {
    (void)server_->Shutdown(base::Background());
    serving_.join();
  }

  // Sends one POST to /db/{database}/query/v2 and returns its status and parsed JSON body. An
  // empty authorization or content type leaves that header out, which is how tests send no
  // credentials or no Content-Type.
  Answer Post(const std::string& database, const std::string& authorization,
              const std::string& body, const std::string& content_type = "application/json") {
    auto req = http::NewRequest(
        base::Background(), "POST",
        "http://127.0.0.1:" + std::to_string(port_) + "/db/" + database + "/query/v2",
        http::MakeStringBody(body));
    EXPECT_TRUE(req.ok());
    req->content_length = static_cast<int64_t>(body.size());
    if (!content_type.empty()) req->header.Set("Content-Type", content_type);
    // No idle keep-alive connection is left for TearDown's Shutdown: the HTTP server can deadlock
    // when Shutdown drops the last reference to an idle connection.
    req->header.Set("Connection", "close");
    if (!authorization.empty()) req->header.Set("Authorization", authorization);
    auto resp = client_.Do(std::move(*req));
    EXPECT_TRUE(resp.ok()) << resp.error().Message();
    if (!resp.ok()) return {};
    auto text = http::ReadAll(*resp->body);
    boost::system::error_code ec;
    // Every reply, errors included, must be JSON: a parse failure fails the test and shows the raw
    // text.
    Answer answer{resp->status_code, json::parse(*text, ec)};
    EXPECT_FALSE(ec) << *text;
    return answer;
  }

  std::unique_ptr<Engine> engine_;
  std::unique_ptr<Authenticator> auth_;
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
  http::Client client_;
  int port_ = 0;
};

const std::string kBasicAlice = "Basic YWxpY2U6c2VjcmV0";  // alice:secret
const std::string kCurrentUser = R"({"statement": "SHOW CURRENT USER"})";

TEST_F(QueryEndpointTest, CurrentUserWithBasicOrBearer) {
  // Both schemes name the same user, so both must give the same answer.
  for (const std::string& authorization : {kBasicAlice, std::string("Bearer fresh-token")}) {
    SCOPED_TRACE(authorization);
    Answer a = Post("system", authorization, kCurrentUser);
    EXPECT_EQ(a.status, 202);
    // The columns the caller reads come first; more may follow.
    const json::array& fields = a.body.at("data").at("fields").as_array();
    const json::array& values = a.body.at("data").at("values").as_array();
    ASSERT_GE(fields.size(), 2u);
    EXPECT_EQ(fields[0], "user");
    EXPECT_EQ(fields[1], "roles");
    ASSERT_EQ(values.size(), 1u);
    // One row holds the user name, then the roles as a JSON list in the order the authenticator
    // was given them.
    EXPECT_EQ(values[0].at(0), "alice");
    EXPECT_EQ(values[0].at(1), json::parse(R"(["admin", "reader"])"));
  }
}

TEST_F(QueryEndpointTest, WrongCredentialsAre401) {
  // A wrong password, an unknown token, a Basic value that cannot be decoded, and no header at
  // all; each must get the same Unauthorized code.
  const std::vector<std::string> authorizations = {
      "Basic YWxpY2U6Z3Vlc3M=",  // alice:guess
      "Bearer forged",
      "Basic !!!",
      "",
  };
  for (const std::string& authorization : authorizations) {
    SCOPED_TRACE(authorization);
    Answer a = Post("system", authorization, kCurrentUser);
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.body.at("errors").at(0).at("code"), "Orv.ClientError.Security.Unauthorized");
  }
}

TEST_F(QueryEndpointTest, MalformedBodiesAre400) {
  // Truncated JSON, an array instead of an object, no statement, a statement that is not text, and
  // parameters that are not an object.
  const std::vector<std::string> bodies = {
      "{\"statement\": ",
      "[]",
      R"({"parameters": {}})",
      R"({"statement": 1})",
      R"({"statement": "RETURN 1 AS x", "parameters": [1]})",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    Answer a = Post("system", kBasicAlice, body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body.at("errors").at(0).at("code"), "Orv.ClientError.Request.Invalid");
  }
}

TEST_F(QueryEndpointTest, OnlyJSONBodiesAreRead) {
  struct Case {
    std::string content_type;
    int status;
  };
  // The media type is matched regardless of case and with parameters such as charset allowed, but
  // exactly: a longer type, or no Content-Type at all, gets 415.
  const std::vector<Case> cases = {
      {"application/json", 202},
      {"Application/JSON; charset=utf-8", 202},
      {"text/plain", 415},
      {"application/jsonx", 415},
      {"", 415},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type);
    EXPECT_EQ(Post("system", kBasicAlice, kCurrentUser, c.content_type).status, c.status);
  }
}

// The statement is the whole JSON text: a NUL inside it is not where the statement ends.
TEST_F(QueryEndpointTest, StatementWithANulIsRefusedNotCut) {
  // The JSON escape decodes to a NUL byte inside the statement. Cut at the NUL it would be the
  // valid RETURN 1 AS x and succeed, so the syntax error shows that the whole text reached the
  // parser.
  Answer a = Post("system", kBasicAlice, R"({"statement": "RETURN 1 AS x\u0000 garbage"})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body.at("errors").at(0).at("code"), "Orv.ClientError.Statement.SyntaxError");
}

TEST_F(QueryEndpointTest, StatementsRunWithParametersAndFailAsClientErrors) {
  ASSERT_EQ(Post("system", kBasicAlice, R"({"statement": "CREATE DATABASE main WAIT"})").status,
            202);
  // $name is bound from the parameters map, and the reply must be exactly one field and one row.
  Answer created = Post("main", kBasicAlice,
                        R"({"statement": "CREATE (n:P {name: $name}) RETURN n.name AS name",
                            "parameters": {"name": "Ada"}})");
  EXPECT_EQ(created.status, 202);
  EXPECT_EQ(created.body, json::parse(R"({"data": {"fields": ["name"], "values": [["Ada"]]}})"));

  struct Case {
    std::string database;
    std::string body;
    std::string code;
  };
  // A syntax error must carry its exact code; a missing parameter and an unknown database only
  // need to be some client error, so for those only the Orv.ClientError. prefix is checked.
  const std::vector<Case> cases = {
      {"main", R"({"statement": "MATCH (n RETURN n"})", "Orv.ClientError.Statement.SyntaxError"},
      {"main", R"({"statement": "RETURN $missing AS m"})", ""},
      {"nowhere", kCurrentUser, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Answer a = Post(c.database, kBasicAlice, c.body);
    EXPECT_EQ(a.status, 400);
    const std::string code(a.body.at("errors").at(0).at("code").as_string());
    if (c.code.empty()) {
      // rfind from position 0 can only match at the start, so this is a prefix test.
      EXPECT_EQ(code.rfind("Orv.ClientError.", 0), 0u) << code;
    } else {
      EXPECT_EQ(code, c.code);
    }
  }
  // The failures changed nothing.
  Answer rows = Post("main", kBasicAlice, R"({"statement": "MATCH (n:P) RETURN n.name AS name"})");
  EXPECT_EQ(rows.body.at("data").at("values"), json::parse(R"([["Ada"]])"));
}

}  // namespace
}  // namespace graphd::server
