/*
 * Tests the deployments list handler end to end. Each test builds a handler from in-memory
 * configuration, sends it one request through a ResponseRecorder and compares the exact status,
 * headers and JSON body. The first test also checks the one access-log line that a capturing
 * Writer collects.
 */
#include "internal/deployments/deployments.h"

#include <gtest/gtest.h>

#include "libs/http/response_recorder.h"

namespace kiv::deployments {
namespace {

// Keeps each access-log write as one string, so the test can count the lines and search the one
// line written per request.
class Lines final : public logger::Writer {
 public:
  base::Error Write(std::string_view bytes) override {
    lines.emplace_back(bytes);
    return {};
  }
  std::vector<std::string> lines;
};

// Builds a bare request with only the method, the parsed URL and the request URI set, so headers
// such as User-Agent stay empty; the log check below relies on that for its "user_agent":""
// fragment.
http::ResponseRecorder Get(http::Handler& h, const std::string& target,
                           const std::string& method = "GET") {
  http::Request r;
  r.method = method;
  r.url = *http::ParseRequestURI(target);
  r.request_uri = target;
  http::ResponseRecorder w;
  h.ServeHTTP(w, r);
  return w;
}

TEST(DeploymentsTest, ListsDeploymentsToolsAndMapTiles) {
  std::map<std::string, config::Deployment> deployments;
  config::Deployment& direct = deployments["a"];
  direct.Name = "Alpha";
  direct.DirectClientQuery = config::DirectClientQuery{true, "https://db.test:7473"};
  direct.Authentication.OIDC.Enabled = false;
  config::Deployment& off = deployments["b"];
  // Deployment "b" has no name and the direct query turned off. The expected body therefore lists
  // it with an empty name, the uri "dbms/b" instead of the configured address, and both
  // authentication methods enabled.
  off.DirectClientQuery = config::DirectClientQuery{false, "https://ignored.test"};
  std::map<std::string, config::Tool> tools = {{"dashboards", {true}}, {"query", {false}}};
  config::MapTiles tiles;
  tiles.Enabled = true;

  auto log = std::make_shared<Lines>();
  auto h = NewHandler(deployments, tools, tiles, log);
  ASSERT_TRUE(h.ok());
  http::ResponseRecorder w = Get(**h, "/deployments");
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.sent_header.Get("Content-Type"), "application/json");
  // Deployments and tools come out in key order, "a" before "b" and "dashboards" before "query".
  // Map tiles with no custom provider resolve to pmtiles at "/map-tiles/".
  EXPECT_EQ(w.body,
            "{\"deployments\":["
            "{\"id\":\"a\",\"name\":\"Alpha\",\"uri\":\"https://db.test:7473\","
            "\"authentication\":{\"basic\":{\"enabled\":true},\"oidc\":{\"enabled\":false}}},"
            "{\"id\":\"b\",\"name\":\"\",\"uri\":\"dbms/b\","
            "\"authentication\":{\"basic\":{\"enabled\":true},\"oidc\":{\"enabled\":true}}}],"
            "\"tools\":[{\"name\":\"dashboards\",\"enabled\":true},"
            "{\"name\":\"query\",\"enabled\":false}],"
            "\"mapTiles\":{\"enabled\":true,\"type\":\"pmtiles\",\"tilesProviderUrl\":\"/map-tiles/"
            "\"}}\n");
  ASSERT_EQ(log->lines.size(), 1u);
  EXPECT_NE(log->lines[0].find("\"uri\":\"/deployments\",\"user_agent\":\"\",\"status\":200"),
            std::string::npos)
      << log->lines[0];
}

TEST(DeploymentsTest, EmptyConfigurationPrettyAndOtherMethods) {
  auto h = NewHandler({}, {}, config::MapTiles{});
  ASSERT_TRUE(h.ok());
  // With "pretty" in the query the body is indented by two spaces. A disabled mapTiles section
  // shows only its enabled flag.
  EXPECT_EQ(Get(**h, "/deployments?pretty").body,
            "{\n  \"deployments\": [],\n  \"tools\": [],\n  \"mapTiles\": {\n    \"enabled\": "
            "false\n  }\n}\n");
  // Only GET and OPTIONS are routed: POST gets 405 and OPTIONS gets 204, and both list the allowed
  // methods.
  http::ResponseRecorder post = Get(**h, "/deployments", "POST");
  EXPECT_EQ(post.code, 405);
  EXPECT_EQ(post.sent_header.Get("Allow"), "OPTIONS, GET");
  http::ResponseRecorder options = Get(**h, "/deployments", "OPTIONS");
  EXPECT_EQ(options.code, 204);
  EXPECT_EQ(options.sent_header.Get("Allow"), "OPTIONS, GET");
  // A trailing slash names a different path, so it is not found.
  EXPECT_EQ(Get(**h, "/deployments/").code, 404);
}

}  // namespace
}  // namespace kiv::deployments
