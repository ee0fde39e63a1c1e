/*
 * Checks the URL parser against tables of inputs and expected results. ParseURL is tested on
 * absolute, relative, opaque and empty references, and on error texts that name the faulty part.
 * ParseRequestURI is tested on request-line targets and the EscapedPath each yields. String,
 * Hostname and Port are checked on parsed URLs, and query parsing, encoding and the escape helpers
 * are checked directly. Each row is run and reported on its own, with its input streamed into the
 * failure message.
 */
#include "libs/http/url.h"

#include <gtest/gtest.h>

namespace http {
namespace {

TEST(URLTest, ParsesReferences) {
  // Every row gives all seven fields, so a stray user, raw_path or fragment fails even in a row
  // that is about something else.
  struct Case {
    std::string raw;
    std::string scheme, user, host, path, raw_path, raw_query, fragment;
  };
  // "localhost:7687" is read as scheme "localhost" with the opaque path "7687", not as a host and
  // port. In "/a%2Fb/c%20d", raw_path is kept because re-escaping the decoded "/a/b/c d" would not
  // restore "%2F". Braces and "|" stay literal in path but are held as "%7B", "%7D" and "%7C" in
  // raw_query.
  const Case cases[] = {
      {"bolt://localhost:7687", "bolt", "", "localhost:7687", "", "", "", ""},
      {"ORVANE+S://kiv:pw@db.example.com/x?y#z", "orvane+s", "kiv:pw", "db.example.com", "/x", "",
       "y", "z"},
      {"http://[::1]:7474/", "http", "", "[::1]:7474", "/", "", "", ""},
      {"http://127.0.0.1:5173/app", "http", "", "127.0.0.1:5173", "/app", "", "", ""},
      {"orvane://:7687", "orvane", "", ":7687", "", "", "", ""},
      {"http://h:/", "http", "", "h:", "/", "", "", ""},
      // A tile template: braces are taken in the path and kept escaped in the query.
      {"https://t.example.com/{z}/{x}/{y}.png?key={k}", "https", "", "t.example.com",
       "/{z}/{x}/{y}.png", "", "key=%7Bk%7D", ""},
      {"http://h/a%2Fb/c%20d", "http", "", "h", "/a/b/c d", "/a%2Fb/c%20d", "", ""},
      {"http://h/caf\xc3\xa9?q=a|b", "http", "", "h", "/caf\xc3\xa9", "", "q=a%7Cb", ""},
      {"http://h/p#a#b", "http", "", "h", "/p", "", "", "a#b"},
      // The query is kept for ParseQuery, which skips the pairs that do not decode.
      {"orvane://kiv:1234?bad=%zz&ok=1", "orvane", "", "kiv:1234", "", "", "bad=%zz&ok=1", ""},
      {"bolt+unix:///tmp/kiv.sock", "bolt+unix", "", "", "/tmp/kiv.sock", "", "", ""},
      {"localhost:7687", "localhost", "", "", "7687", "", "", ""},  // opaque
      {"/only/path", "", "", "", "/only/path", "", "", ""},
      {"//host/path", "", "", "host", "/path", "", "", ""},
      {"", "", "", "", "", "", "", ""},
  };
  for (const Case& c : cases) {
    base::Result<URL> u = ParseURL(c.raw);
    // ASSERT rather than EXPECT, since a failed Result has no URL to read the fields from.
    ASSERT_TRUE(u.ok()) << c.raw << ": " << u.error().Message();
    EXPECT_EQ(u->scheme, c.scheme) << c.raw;
    EXPECT_EQ(u->user, c.user) << c.raw;
    EXPECT_EQ(u->host, c.host) << c.raw;
    EXPECT_EQ(u->path, c.path) << c.raw;
    EXPECT_EQ(u->raw_path, c.raw_path) << c.raw;
    EXPECT_EQ(u->raw_query, c.raw_query) << c.raw;
    EXPECT_EQ(u->fragment, c.fragment) << c.raw;
  }
}

TEST(URLTest, NamesTheFaultyPart) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://[::1", "parse \"http://[::1\": missing ']' in host"},
      {"http://ho st:1", "parse \"http://ho st:1\": invalid character \" \" in host name"},
      {"http://h:port/", "parse \"http://h:port/\": invalid port \":port\" after host"},
      {"http://[::1]x/", "parse \"http://[::1]x/\": invalid port \"x\" after host"},
      {"http://[zz]/", "parse \"http://[zz]/\": invalid IP address \"[zz]\" in host"},
      {"http://a{b}/", "parse \"http://a{b}/\": invalid character \"{\" in host name"},
      {"http://h%2f/", "parse \"http://h%2f/\": invalid URL escape \"%2f\""},
      {"http://u^s@h/", "parse \"http://u^s@h/\": net/url: invalid userinfo"},
      {"1http://x", "parse \"1http://x\": first path segment in URL cannot contain colon"},
      {"://x", "parse \"://x\": missing protocol scheme"},
      {"http://x/%zz", "parse \"http://x/%zz\": invalid URL escape \"%zz\""},
      {"http://x/a%2", "parse \"http://x/a%2\": invalid URL escape \"%2\""},
      {"http://x\n", "parse \"http://x\\n\": net/url: invalid control character in URL"},
      {"1http://[::1", "parse \"1http://[::1\": first path segment in URL cannot contain colon"},
      {"http://x/#%zz", "parse \"http://x/#%zz\": invalid URL escape \"%zz\""},
  };
  for (const auto& [raw, message] : cases) {
    base::Result<URL> u = ParseURL(raw);
    ASSERT_FALSE(u.ok()) << raw;
    EXPECT_EQ(u.error().Message(), message);
  }
}

// The escaped column is EscapedPath. When raw_path is set it is returned ("/a%2Fb"); otherwise
// path is re-escaped, so "/[a]|b" becomes "/%5Ba%5D%7Cb" while ";,:@$&+" stay literal. A '#' stays
// in the path and comes back as "%23".
TEST(URLTest, ParsesRequestTargets) {
  struct Case {
    std::string target;
    std::string path, raw_path, raw_query, escaped;
  };
  const Case cases[] = {
      {"/a/b?x=1&y", "/a/b", "", "x=1&y", "/a/b"},
      {"/a%2Fb", "/a/b", "/a%2Fb", "", "/a%2Fb"},
      {"/a%20b", "/a b", "", "", "/a%20b"},
      {"/caf%C3%A9", "/café", "", "", "/caf%C3%A9"},
      {"/[a]|b?q=[1]", "/[a]|b", "", "q=%5B1%5D", "/%5Ba%5D%7Cb"},
      {"/a#b", "/a#b", "", "", "/a%23b"},  // no fragment on a request line
      {"//a/b", "//a/b", "", "", "//a/b"},
      {"/x;v=1,2:3@h$&+/-._~?q=a b", "/x;v=1,2:3@h$&+/-._~", "", "q=a%20b",
       "/x;v=1,2:3@h$&+/-._~"},
      {"/?", "/", "", "", "/"},
      {"http://kiv.example/x?y", "/x", "", "y", "/x"},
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
  // Targets are refused when they are empty, a relative path ("a/b") or opaque ("http:x"). They
  // are also refused on the escape, control-byte and host faults that ParseURL reports the same
  // way.
  const std::pair<std::string, std::string> bad[] = {
      {"", "parse \"\": empty url"},
      {"a/b", "parse \"a/b\": invalid URI for request"},
      {"http:x", "parse \"http:x\": invalid URI for request"},
      {"/%zz", "parse \"/%zz\": invalid URL escape \"%zz\""},
      {"/a\x01", "parse \"/a\\x01\": net/url: invalid control character in URL"},
      {"http://h st/", "parse \"http://h st/\": invalid character \" \" in host name"},
  };
  for (const auto& [target, message] : bad) {
    base::Result<URL> u = ParseRequestURI(target);
    ASSERT_FALSE(u.ok()) << target;
    EXPECT_EQ(u.error().Message(), message);
  }
}

// String re-encodes from the fields. The scheme comes out lower-cased, "%2F" survives through
// raw_path, and spaces in the path and fragment become "%20". A trailing "?" with an empty query
// is kept.
TEST(URLTest, String) {
  const std::pair<std::string, std::string> cases[] = {
      {"HTTPS://kiv@example.com:8443/p%2Fq?a=b#frag", "https://kiv@example.com:8443/p%2Fq?a=b#frag"},
      {"http://h/a b?", "http://h/a%20b?"},
      {"http://h/#a b", "http://h/#a%20b"},
      {"mailto:kiv@example.com", "mailto:kiv@example.com"},
  };
  for (const auto& [raw, want] : cases) {
    base::Result<URL> u = ParseURL(raw);
    ASSERT_TRUE(u.ok()) << raw << ": " << u.error().Message();
    EXPECT_EQ(u->String(), want);
  }
  base::Result<URL> u = ParseURL("http://[::1]:80/");
  // Hostname drops the IPv6 brackets and Port returns the digits without the colon.
  EXPECT_EQ(u->Hostname(), "::1");
  EXPECT_EQ(u->Port(), "80");
}

TEST(URLTest, QueryValuesAndEscapes) {
  // The input mixes a repeated key, "+" for a space, a bad escape, a key with no "=" and a UTF-8
  // escape. Get returns the first value while map() keeps both in order. "c" is dropped and its
  // error reported, and "d" is present with an empty value.
  ParsedQuery q = ParseQuery("a=1&b=x+y&a=2&c=%zz&d&e=%C3%A9");
  EXPECT_EQ(q.values.Get("a"), "1");
  EXPECT_EQ(q.values.map().at("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(q.values.Get("b"), "x y");
  EXPECT_EQ(q.values.Get("e"), "\xc3\xa9");
  EXPECT_TRUE(q.values.Has("d"));
  EXPECT_FALSE(q.values.Has("c"));
  ASSERT_TRUE(q.error);
  EXPECT_EQ(q.error.Message(), "invalid URL escape \"%zz\"");
  // Encode sorts the keys, keeps the value order within each key, writes "d=" for the bare key and
  // escapes "é" again.
  EXPECT_EQ(q.values.Encode(), "a=1&a=2&b=x+y&d=&e=%C3%A9");
  EXPECT_EQ(ParseQuery("a=1;b=2").error.Message(), "invalid semicolon separator in query");

  // PathEscape keeps ":" and "@" but escapes "/", ";", "?" and "!". QueryEscape writes a space as
  // "+" and so must escape "+" itself. Only QueryUnescape reads "+" as a space.
  EXPECT_EQ(PathEscape("a b/c;d?e:f@g!"), "a%20b%2Fc%3Bd%3Fe:f@g%21");
  EXPECT_EQ(QueryEscape("a b&c+d=\xc3\xa9"), "a+b%26c%2Bd%3D%C3%A9");
  EXPECT_EQ(*PathUnescape("a+b%2F"), "a+b/");
  EXPECT_EQ(*QueryUnescape("a+b%2F"), "a b/");
  EXPECT_EQ(QueryUnescape("%g0").error().Message(), "invalid URL escape \"%g0\"");
}

}  // namespace
}  // namespace http
