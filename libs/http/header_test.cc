#include "libs/http/header.h"

#include <gtest/gtest.h>

#include "libs/http/url.h"

namespace http {
namespace {

TEST(HeaderTest, CanonicalKeys) {
  const std::pair<std::string, std::string> cases[] = {
      {"content-type", "Content-Type"},
      {"X-DEPLOYMENT-ID", "X-Deployment-Id"},
      {"x-request-id", "X-Request-Id"},
      {"www-authenticate", "Www-Authenticate"},
      {"a b", "a b"},  // not a token: kept as given
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
}

TEST(HeaderTest, CaseInsensitiveMultiMap) {
  Header h;
  h.Add("accept", "a");
  h.Add("ACCEPT", "b");
  EXPECT_EQ(h.Get("Accept"), "a");
  EXPECT_EQ(h.Values("accept"), (std::vector<std::string>{"a", "b"}));
  h.Set("Accept", "c");
  EXPECT_EQ(h.Values("accept"), (std::vector<std::string>{"c"}));
  h.Del("aCCept");
  EXPECT_FALSE(h.Has("Accept"));
  EXPECT_EQ(h.Get("Accept"), "");
}

TEST(URLTest, ParseRequestTargets) {
  struct Case {
    std::string target;
    std::string path, raw_path, raw_query, escaped;
  };
  const Case cases[] = {
      {"/a/b?x=1&y", "/a/b", "", "x=1&y", "/a/b"},
      {"/a%2Fb", "/a/b", "/a%2Fb", "", "/a%2Fb"},
      {"/a%20b", "/a b", "", "", "/a%20b"},
      {"/caf%C3%A9", "/café", "", "", "/caf%C3%A9"},
      {"*", "*", "", "", "*"},
  };
  for (const Case& tc : cases) {
    base::Result<URL> u = ParseRequestURI(tc.target);
    ASSERT_TRUE(u.ok()) << tc.target << ": " << u.error().Message();
    EXPECT_EQ(u->path, tc.path) << tc.target;
    EXPECT_EQ(u->raw_path, tc.raw_path) << tc.target;
    EXPECT_EQ(u->raw_query, tc.raw_query) << tc.target;
    EXPECT_EQ(u->EscapedPath(), tc.escaped) << tc.target;
  }
  for (std::string_view bad : {"", "a/b", "/%zz", "/a\x01"}) {
    EXPECT_FALSE(ParseRequestURI(bad).ok()) << bad;
  }
  EXPECT_EQ(ParseRequestURI("/%zz").error().Message(), "invalid URL escape \"%zz\"");
}

TEST(URLTest, ParseAbsoluteAndString) {
  base::Result<URL> u = ParseURL("HTTPS://user@example.com:8443/p%2Fq?a=b#frag");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->user, "user");
  EXPECT_EQ(u->host, "example.com:8443");
  EXPECT_EQ(u->Hostname(), "example.com");
  EXPECT_EQ(u->Port(), "8443");
  EXPECT_EQ(u->fragment, "frag");
  EXPECT_EQ(u->String(), "https://user@example.com:8443/p%2Fq?a=b#frag");
  EXPECT_EQ(ParseURL("http://[::1]:80/")->Hostname(), "::1");
}

TEST(URLTest, QueryValues) {
  ParsedQuery q = ParseQuery("a=1&b=x+y&a=2&c=%zz&d");
  EXPECT_EQ(q.values.Get("a"), "1");
  EXPECT_EQ(q.values.map().at("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(q.values.Get("b"), "x y");
  EXPECT_TRUE(q.values.Has("d"));
  EXPECT_FALSE(q.values.Has("c"));
  EXPECT_TRUE(q.error);
  EXPECT_EQ(q.values.Encode(), "a=1&a=2&b=x+y&d=");
  EXPECT_EQ(PathEscape("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(QueryEscape("a b&c"), "a+b%26c");
}

}  // namespace
}  // namespace http
