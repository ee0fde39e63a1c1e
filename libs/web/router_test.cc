/*
 * Drives the router in-process. Serve builds a request with a fixed remote address and host, runs
 * it through ServeHTTP into a ResponseRecorder, and returns the recorded code, headers and body.
 * The tests cover match precedence, 404 and 405 replies with their Allow header, middleware order
 * across router, groups and routes, the error handlers, and the access log together with recovery.
 */
#include "libs/web/router.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <stdexcept>

#include "libs/http/response_recorder.h"
#include "libs/web/middleware.h"

namespace web {
namespace {

http::ResponseRecorder Serve(http::Handler& h, const std::string& method,
                             const std::string& target) {
  http::Request r;
  r.method = method;
  r.url = *http::ParseRequestURI(target);
  r.request_uri = target;
  r.remote_addr = "192.0.2.7:5555";
  r.host = "example.test";
  http::ResponseRecorder w;
  h.ServeHTTP(w, r);
  return w;
}

// Replies with the matched pattern and its parameters, as "pattern id=... *=...".
HandlerFunc Echo() {
  return [](Context& c) {
    // Param returns "" for a name the route lacks, so unused parameters show up as "id=" and "*=".
    return c.String(200, c.Path() + " id=" + c.Param("id") + " *=" + c.Param("*"));
  };
}

TEST(RouterTest, MatchingPrefersLiteralsThenParametersThenRest) {
  Router router;
  router.GET("/users/me", Echo());
  router.GET("/users/:id", Echo());
  router.GET("/users/:id/files/*", Echo());
  router.GET("/static/*", Echo());
  // Two cases pin down trailing slashes. "/static/" matches the catch-all with an empty rest,
  // while "/users/42/" matches nothing because "/users/:id" does not consume the extra empty
  // segment.
  const struct {
    const char* target;
    int code;
    const char* body;
  } cases[] = {
      {"/users/me", 200, "/users/me id= *="},
      {"/users/42", 200, "/users/:id id=42 *="},
      {"/users/42/files/a/b.txt", 200, "/users/:id/files/* id=42 *=a/b.txt"},
      {"/static/", 200, "/static/* id= *="},
      {"/users/42/", 404, "{\"message\":\"Not Found\"}\n"},
      {"/users", 404, "{\"message\":\"Not Found\"}\n"},
      {"/nothing", 404, "{\"message\":\"Not Found\"}\n"},
  };
  for (const auto& c : cases) {
    http::ResponseRecorder w = Serve(router, "GET", c.target);
    EXPECT_EQ(w.code, c.code) << c.target;
    EXPECT_EQ(w.body, c.body) << c.target;
  }
}

TEST(RouterTest, OtherMethodsGet405AndOptionsGet204WithAllow) {
  Router router;
  router.GET("/deployments", Echo());
  router.POST("/deployments", Echo());
  http::ResponseRecorder put = Serve(router, "PUT", "/deployments");
  EXPECT_EQ(put.code, 405);
  EXPECT_EQ(put.body, "{\"message\":\"Method Not Allowed\"}\n");
  // Allow lists OPTIONS first, then the matched routes' methods sorted into the router's fixed
  // order.
  EXPECT_EQ(put.sent_header.Get("Allow"), "OPTIONS, GET, POST");
  EXPECT_EQ(put.sent_header.Get("Content-Type"), "application/json");

  http::ResponseRecorder options = Serve(router, "OPTIONS", "/deployments");
  EXPECT_EQ(options.code, 204);
  EXPECT_EQ(options.body, "");
  EXPECT_EQ(options.sent_header.Get("Allow"), "OPTIONS, GET, POST");

  // The GET route does not serve HEAD, so HEAD also gets 405. The default error handler sends no
  // body for HEAD.
  http::ResponseRecorder head = Serve(router, "HEAD", "/deployments");
  EXPECT_EQ(head.code, 405);
  EXPECT_EQ(head.body, "");
}

TEST(RouterTest, MiddlewareOrderGroupsAndErrors) {
  Router router;
  std::string trace;
  auto mark = [&trace](std::string name) -> MiddlewareFunc {
    return [&trace, name](HandlerFunc next) -> HandlerFunc {
      return [&trace, name, next](Context& c) {
        trace += name + ">";
        return next(c);
      };
    };
  };
  router.Use(mark("root"));
  Group v1 = router.NewGroup("/v1", {mark("v1")});
  Group items = v1.NewGroup("/items");
  items.Use(mark("items"));
  items.GET("/:id",
            [](Context& c) {
              return c.JSON(200, boost::json::object{{"id", c.Param("id")}});
            },
            {mark("route")});
  items.GET("/teapot/x", [](Context&) { return NewHTTPError(418, "short and stout"); });
  items.GET("/plain/x", [](Context&) { return base::New("database down"); });

  // "?pretty" makes Context::JSON indent by two spaces. The trace shows the router's middleware
  // outermost, then the groups from parent to child, then the route's own middleware.
  http::ResponseRecorder ok = Serve(router, "GET", "/v1/items/7?pretty");
  EXPECT_EQ(ok.body, "{\n  \"id\": \"7\"\n}\n");
  EXPECT_EQ(trace, "root>v1>items>route>");

  trace.clear();
  http::ResponseRecorder teapot = Serve(router, "GET", "/v1/items/teapot/x");
  EXPECT_EQ(teapot.code, 418);
  EXPECT_EQ(teapot.body, "{\"message\":\"short and stout\"}\n");

  // A plain error carries no code, so the default error handler answers 500 with the reason phrase
  // instead of the error's text.
  http::ResponseRecorder plain = Serve(router, "GET", "/v1/items/plain/x");
  EXPECT_EQ(plain.code, 500);
  EXPECT_EQ(plain.body, "{\"message\":\"Internal Server Error\"}\n");

  // A miss below a group still runs the group's middleware.
  trace.clear();
  EXPECT_EQ(Serve(router, "GET", "/v1/items/a/b/c").code, 404);
  EXPECT_EQ(trace, "root>v1>items>");

  // A handler set after routes are added still applies, because ServeHTTP passes the current
  // error_handler_ into each new Context.
  router.SetErrorHandler(
      [](const base::Error& err, Context& c) { (void)c.String(599, "custom: " + err.Message()); });
  EXPECT_EQ(Serve(router, "GET", "/v1/items/plain/x").body, "custom: database down");
}

// Keeps every write as a separate entry, so the test can count and parse access-log lines.
class LineWriter final : public logger::Writer {
 public:
  base::Error Write(std::string_view bytes) override {
    lines.emplace_back(bytes);
    return {};
  }
  std::vector<std::string> lines;
};

TEST(MiddlewareTest, AccessLogLineAndRecovery) {
  auto out = std::make_shared<LineWriter>();
  Router router;
  router.Use(AccessLog(out));
  // AccessLog is registered first, so it wraps Recover. The exception becomes a 500 reply before
  // the log line is built, and Recover returns no error, yet the line still records status 500.
  router.Use(Recover());
  router.GET("/boom", [](Context&) -> base::Error { throw std::runtime_error("kaboom"); });
  router.GET("/ok", [](Context& c) { return c.String(200, "fine"); });

  http::ResponseRecorder boom = Serve(router, "GET", "/boom?x=1");
  EXPECT_EQ(boom.code, 500);
  EXPECT_EQ(boom.body, "{\"message\":\"Internal Server Error\"}\n");
  EXPECT_EQ(Serve(router, "GET", "/missing").code, 404);
  EXPECT_EQ(Serve(router, "GET", "/ok").code, 200);

  ASSERT_EQ(out->lines.size(), 3u);
  const char* keys[] = {"time",          "id",         "remote_ip", "host",  "method",
                        "uri",           "user_agent", "status",    "error", "latency",
                        "latency_human", "bytes_in",   "bytes_out"};
  for (const std::string& line : out->lines) {
    ASSERT_TRUE(line.ends_with("}\n")) << line;
    boost::json::object o = boost::json::parse(line).as_object();
    ASSERT_EQ(o.size(), std::size(keys)) << line;
    size_t i = 0;
    // boost::json objects keep insertion order, so this checks that the keys appear in the order
    // AccessLog writes them.
    for (const auto& member : o) EXPECT_EQ(member.key(), keys[i++]) << line;
  }
  boost::json::object first = boost::json::parse(out->lines[0]).as_object();
  EXPECT_EQ(first["status"].as_int64(), 500);
  EXPECT_EQ(first["uri"].as_string(), "/boom?x=1");
  EXPECT_EQ(first["remote_ip"].as_string(), "192.0.2.7");
  EXPECT_EQ(first["host"].as_string(), "example.test");
  boost::json::object missing = boost::json::parse(out->lines[1]).as_object();
  EXPECT_EQ(missing["status"].as_int64(), 404);
  // The 404 fallback's HTTPError is logged in its Message form.
  EXPECT_EQ(missing["error"].as_string(), "code=404, message=Not Found");
  boost::json::object ok = boost::json::parse(out->lines[2]).as_object();
  // bytes_out counts the four body bytes of "fine" written through the tracked Response.
  EXPECT_EQ(ok["bytes_out"].as_int64(), 4);
}

}  // namespace
}  // namespace web
