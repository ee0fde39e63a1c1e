/*
 * Tests the route table, prefix stripping and path cleaning by building a request from a raw
 * target, serving it into a recorder, and comparing the status with the body or the Location
 * header. Each named handler echoes its name, the decoded path and the raw path, so one body shows
 * both which route won and what path the handler saw. Table cases run in loops and stream the
 * target into every failure message, so a failing row is named.
 */
#include "libs/http/mux.h"

#include <gtest/gtest.h>

#include "libs/http/response_recorder.h"
#include "libs/http/status.h"

namespace http {
namespace {

// A handler that answers with its own name and the path it saw.
HandlerPtr Named(std::string name) {
  // The three parts are joined by spaces; in these tables raw_path is set only for the "%2F"
  // target, so most expected bodies end in a space.
  return MakeHandler([name = std::move(name)](ResponseWriter& w, Request& r) {
    (void)w.Write(name + " " + r.url.path + " " + r.url.raw_path);
  });
}

// request_uri keeps the target as received and url holds its parse; the parse is dereferenced
// unchecked, so every target given here must be parsable.
Request Get(std::string_view target) {
  Request r;
  r.request_uri = std::string(target);
  r.url = *ParseRequestURI(target);
  return r;
}

TEST(ServeMuxTest, RoutesByLongestPatternAndRedirects) {
  ServeMux mux;
  mux.Handle("/api/shared-storage/", Named("storage"));
  mux.Handle("/api/deployments", Named("deployments"));
  mux.Handle("/map-tiles/", Named("tiles"));
  mux.Handle("/health", Named("health"));
  mux.Handle("/dbms/", Named("dbms"));
  mux.Handle("/", Named("front"));

  struct Case {
    std::string target;
    int code;
    std::string body_or_location;
  };
  // Exact patterns match only themselves, so "/health/" and "/api/deployments/" fall through to
  // "/". "/dbms" redirects because only its subtree is registered, and the query survives the
  // redirect. Dot segments above the root stop there: "/../../etc?q" cleans to "/etc?q".
  const Case cases[] = {
      {"/health", 200, "health /health "},
      {"/health/", 200, "front /health/ "},
      {"/api/deployments", 200, "deployments /api/deployments "},
      {"/api/deployments/", 200, "front /api/deployments/ "},
      {"/api/shared-storage/v1/x", 200, "storage /api/shared-storage/v1/x "},
      {"/map-tiles/1/2/3.png", 200, "tiles /map-tiles/1/2/3.png "},
      {"/dbms/abc/db", 200, "dbms /dbms/abc/db "},
      {"/anything", 200, "front /anything "},
      {"/", 200, "front / "},
      // Subtree roots without the slash.
      {"/dbms", 301, "/dbms/"},
      {"/map-tiles", 301, "/map-tiles/"},
      {"/api/shared-storage?a=1", 301, "/api/shared-storage/?a=1"},
      // Unclean paths go to the cleaned path, the final slash kept.
      {"/a/../health", 301, "/health"},
      {"//health", 301, "/health"},
      {"/dbms/./x/", 301, "/dbms/x/"},
      {"/x/..", 301, "/"},
      {"/../../etc?q", 301, "/etc?q"},
  };
  for (const Case& tc : cases) {
    Request r = Get(tc.target);
    ResponseRecorder w;
    mux.ServeHTTP(w, r);
    EXPECT_EQ(w.code, tc.code) << tc.target;
    // A redirect is checked by its Location header, any other answer by its body.
    if (tc.code == 301) {
      EXPECT_EQ(w.sent_header.Get("Location"), tc.body_or_location) << tc.target;
    } else {
      EXPECT_EQ(w.body, tc.body_or_location) << tc.target;
    }
  }
}

TEST(ServeMuxTest, LongestPatternWinsWhateverTheOrderOfRegistration) {
  ServeMux mux;
  mux.Handle("/a/", Named("a"));
  mux.Handle("/a/b/c", Named("abc"));
  mux.Handle("/a/b/", Named("ab"));
  struct Case {
    std::string target, pattern, body;
  };
  // "/a/" is registered first, so a first-match table would answer with it; the expected patterns
  // show the longest match winning. "/a/b/cd" is not the exact "/a/b/c", so it goes to "/a/b/";
  // "/a/bc" does not start with "/a/b/", so it goes to "/a/".
  const Case cases[] = {
      {"/a/b/c", "/a/b/c", "abc /a/b/c "}, {"/a/b/c/", "/a/b/", "ab /a/b/c/ "},
      {"/a/b/cd", "/a/b/", "ab /a/b/cd "}, {"/a/b/", "/a/b/", "ab /a/b/ "},
      {"/a/bc", "/a/", "a /a/bc "},        {"/a/", "/a/", "a /a/ "},
  };
  for (const Case& tc : cases) {
    Request r = Get(tc.target);
    ResponseRecorder w;
    mux.ServeHTTP(w, r);
    EXPECT_EQ(w.body, tc.body) << tc.target;
    // Find must report the same route whose handler wrote the body above.
    EXPECT_EQ(mux.Find(r).pattern, tc.pattern) << tc.target;
  }
}

TEST(ServeMuxTest, UnmatchedPathIsNotFound) {
  ServeMux mux;
  mux.Handle("/health", Named("health"));
  Request r = Get("/other");
  ResponseRecorder w;
  mux.ServeHTTP(w, r);
  EXPECT_EQ(w.code, 404);
  // The mux's not-found answer carries a trailing newline, a plain-text type and nosniff.
  EXPECT_EQ(w.body, "404 page not found\n");
  EXPECT_EQ(w.sent_header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.sent_header.Get("X-Content-Type-Options"), "nosniff");
}

TEST(ServeMuxTest, RedirectBodyForGetOnly) {
  ServeMux mux;
  mux.Handle("/dbms/", Named("dbms"));
  Request get = Get("/dbms");
  ResponseRecorder w;
  mux.ServeHTTP(w, get);
  // A GET gets a short HTML link to the new location; the POST below gets the same 301 with no
  // body.
  EXPECT_EQ(w.body, "<a href=\"/dbms/\">Moved Permanently</a>.\n\n");
  EXPECT_EQ(w.sent_header.Get("Content-Type"), "text/html; charset=utf-8");
  Request post = Get("/dbms");
  post.method = "POST";
  ResponseRecorder w2;
  mux.ServeHTTP(w2, post);
  EXPECT_EQ(w2.code, 301);
  EXPECT_EQ(w2.body, "");
}

TEST(StripPrefixTest, StripsPathAndRawPath) {
  HandlerPtr h = StripPrefix("/dbms", Named("inner"));
  struct Case {
    std::string target;
    int code;
    std::string body;
  };
  // The prefix leaves both forms: "/dbms/a%2Fb" reaches the inner handler as "/a/b" with raw
  // "/a%2Fb", and "/dbms" alone leaves an empty path.
  const Case cases[] = {
      {"/dbms/id/db", 200, "inner /id/db "},
      {"/dbms/a%2Fb", 200, "inner /a/b /a%2Fb"},
      {"/dbms", 200, "inner  "},
      {"/other", 404, "404 page not found\n"},
  };
  for (const Case& tc : cases) {
    Request r = Get(tc.target);
    ResponseRecorder w;
    h->ServeHTTP(w, r);
    EXPECT_EQ(w.code, tc.code) << tc.target;
    EXPECT_EQ(w.body, tc.body) << tc.target;
  }
  // The decoded path matches but its raw form does not.
  Request r = Get("/%64bms/x");
  ResponseRecorder w;
  h->ServeHTTP(w, r);
  EXPECT_EQ(w.code, 404);
}

TEST(CleanPathTest, Table) {
  // An empty or relative path gains a leading slash. A final slash survives only where the input
  // had one: "/a/b/.." gives "/a", but "/a/b/../" gives "/a/". Names that merely begin with dots,
  // such as ".b" and "...", are ordinary segments.
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},         {"a/b", "/a/b"},   {"/a//b", "/a/b"}, {"/a/./b/", "/a/b/"},
      {"/a/../..", "/"}, {"/a/b/..", "/a"}, {"/.", "/"},     {"/a/b/../", "/a/"},
      {"/", "/"},        {"//", "/"},       {"/a//", "/a/"},   {"/a/.b/...", "/a/.b/..."},
      {"/a/b/", "/a/b/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

}  // namespace
}  // namespace http
