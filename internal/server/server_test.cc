/*
 * Tests Server's route table and fixed handlers without real components. Stubs gives every
 * constructor a function that records its name in a shared vector and fails with "boom" when the
 * name equals fail_at. Otherwise it returns a handler that echoes its name, the path and the raw
 * path it was given. The echo shows both which handler a URL reached and what StripPrefix left of
 * the path. The last two tests call the health handler and the 501 placeholder directly.
 */
#include "internal/server/server.h"

#include <gtest/gtest.h>

#include "libs/http/response_recorder.h"

namespace kiv::server {
namespace {

// A handler that answers with its name and the path and raw path it received.
http::HandlerPtr Named(std::string name) {
  return http::MakeHandler([name = std::move(name)](http::ResponseWriter& w, http::Request& r) {
    (void)w.Write(name + " " + r.url.path + " " + r.url.raw_path);
  });
}

// Constructors that name their handlers, record the order they ran in, and fail at `fail_at`.
Constructors Stubs(std::vector<std::string>* order, const std::string& fail_at = "") {
  // Every constructor lambda holds a copy of make, and each copy appends to the same order vector
  // through the captured pointer. TLSProtocols stays empty, and buildMux does not use it.
  auto make = [order, fail_at](const std::string& name) -> HandlerResult {
    order->push_back(name);
    if (name == fail_at) return base::New("boom");
    return Named(name);
  };
  Constructors c;
  c.Frontend = [make](const std::string&, const std::optional<std::string>&) {
    return make("frontend");
  };
  c.MapTiles = [make](const config::MapTiles&) { return make("maptiles"); };
  c.DeploymentsList = [make](const Deployments&, const Tools&, const config::MapTiles&) {
    return make("deployments");
  };
  c.StorageAPI = [make](const Deployments&, const Storages&, const Tools&, logger::Logger) {
    return make("storageapi");
  };
  c.DBProxy = [make](const Deployments&) { return make("dbproxy"); };
  return c;
}

TEST(BuildMuxTest, ConstructionOrderAndErrorTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {"frontend", "failed to create frontend handler: boom"},
      {"maptiles", "failed to create maptiles handler: boom"},
      {"deployments", "failed to create deployments handler: boom"},
      {"storageapi", "failed to create storageapi handler: boom"},
      {"dbproxy", "failed to create db proxy handler: boom"},
  };
  const std::vector<std::string> all = {"frontend", "maptiles", "deployments", "storageapi",
                                        "dbproxy"};
  for (const auto& [fail_at, text] : cases) {
    std::vector<std::string> order;
    Server s(config::Config{}, Stubs(&order, fail_at));
    auto mux = s.buildMux();
    ASSERT_FALSE(mux.ok());
    EXPECT_EQ(mux.error().Message(), text);
    // Construction stops at the failing step.
    auto stop = std::find(all.begin(), all.end(), fail_at);
    // Every constructor up to and including the failing one has run. stop + 1 includes the failing
    // one.
    EXPECT_EQ(order, std::vector<std::string>(all.begin(), stop + 1));
  }
}

TEST(BuildMuxTest, RouteTable) {
  std::vector<std::string> order;
  Server s(config::Config{}, Stubs(&order));
  auto mux = s.buildMux();
  ASSERT_TRUE(mux.ok());
  struct Case {
    std::string method, target;
    int code;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/api/shared-storage/v1/dashboards", 200, "storageapi /v1/dashboards "},
      {"GET", "/api/shared-storage/v1/a%2Fb", 200, "storageapi /v1/a/b /v1/a%2Fb"},
      {"GET", "/api/deployments", 200, "deployments /deployments "},
      {"GET", "/api/deployments/", 200, "frontend /api/deployments/ "},
      {"GET", "/map-tiles/1/2/3", 200, "maptiles /1/2/3 "},
      {"GET", "/dbms/local/db/main/tx", 200, "dbproxy /local/db/main/tx "},
      {"GET", "/health", 200, "OK"},
      {"POST", "/health", 200, "OK"},
      {"GET", "/health/", 200, "frontend /health/ "},
      {"GET", "/index.html", 200, "frontend /index.html "},
      {"GET", "/dbms", 301, ""},
      {"GET", "/api/shared-storage", 301, ""},
      {"GET", "/map-tiles", 301, ""},
  };
  for (const Case& tc : cases) {
    http::Request r;
    r.method = tc.method;
    r.request_uri = tc.target;
    // Every target here is a valid absolute path, so the parsed result is used directly.
    r.url = *http::ParseRequestURI(tc.target);
    http::ResponseRecorder w;
    (*mux)->ServeHTTP(w, r);
    EXPECT_EQ(w.code, tc.code) << tc.target;
    if (tc.code == 200) {
      EXPECT_EQ(w.body, tc.body) << tc.target;
    } else {
      EXPECT_EQ(w.sent_header.Get("Location"), tc.target + "/");
    }
  }
}

TEST(HealthTest, AnswersOKAsPlainText) {
  http::Request r;
  http::ResponseRecorder w;
  // A default request is enough, because the handler reads neither method nor path.
  healthHandler()->ServeHTTP(w, r);
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.body, "OK");
  EXPECT_EQ(w.sent_header.Get("Content-Type"), "text/plain; charset=utf-8");
}

TEST(ConstructorsTest, PlaceholderAnswersNotImplementedAsJSON) {
  http::Request r;
  http::ResponseRecorder w;
  NotImplementedHandler("storageapi")->ServeHTTP(w, r);
  EXPECT_EQ(w.code, 501);
  EXPECT_EQ(w.sent_header.Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body, "{\"error\":\"storageapi is not implemented\"}\n");
}

}  // namespace
}  // namespace kiv::server
