/*
 * Checks that header keys canonicalize as expected and that Header behaves as a case-insensitive
 * multi-map.
 */
#include "libs/http/header.h"

#include <gtest/gtest.h>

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
  // "ACCEPT" canonicalizes to "Accept", so both values share one key in the order added, and Get
  // returns the first.
  h.Add("ACCEPT", "b");
  EXPECT_EQ(h.Get("Accept"), "a");
  EXPECT_EQ(h.Values("accept"), (std::vector<std::string>{"a", "b"}));
  // Set replaces both stored values with the single new one.
  h.Set("Accept", "c");
  EXPECT_EQ(h.Values("accept"), (std::vector<std::string>{"c"}));
  h.Del("aCCept");
  EXPECT_FALSE(h.Has("Accept"));
  EXPECT_EQ(h.Get("Accept"), "");
}

}  // namespace
}  // namespace http
