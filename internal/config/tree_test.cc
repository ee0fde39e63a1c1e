/*
 * Tests the tree operations, the YAML reader's scalar resolution, document shapes and error texts,
 * and the environment layer's rules for names and values. Table rows stream their input into the
 * failure message, so a failing row names itself.
 */
#include "internal/config/tree.h"

#include <gtest/gtest.h>

#include <cmath>

#include "internal/config/env.h"
#include "internal/config/yaml.h"

namespace kiv::config {
namespace {

// Builds a mapping node from literal pairs; tests call .map() on the result when they need the
// bare Node::Map.
Node M(std::initializer_list<std::pair<const std::string, Node>> entries) {
  return Node(Node::Map(entries));
}

TEST(Tree, PlainMerge) {
  Node::Map store = M({{"a", M({{"x", Node(1)}, {"y", Node(2)}})},
                       {"list", Node(Node::List{Node(1), Node(2)})},
                       {"text", Node("t")},
                       {"map", M({{"k", Node(1)}})},
                       {"keep", Node(true)}})
                        .map();
  // The layer takes each Merge branch: nested mappings merge, a list and a scalar are replaced
  // whole, a mapping replaces a scalar, a null replaces a mapping, and a new key is added.
  Merge(store, M({{"a", M({{"y", Node(3)}, {"z", Node(4)}})},
                  {"list", Node(Node::List{Node(9)})},
                  {"text", M({{"now", Node("a map")}})},
                  {"map", Node()},
                  {"new", Node("n")}})
                   .map());
  EXPECT_EQ(Node(store), M({{"a", M({{"x", Node(1)}, {"y", Node(3)}, {"z", Node(4)}})},
                            {"list", Node(Node::List{Node(9)})},
                            {"text", M({{"now", Node("a map")}})},
                            {"map", Node()},
                            {"keep", Node(true)},
                            {"new", Node("n")}}));
}

TEST(Tree, StripNullsKeepsListsAndEmptyMappings) {
  Node::Map file = M({{"server", M({{"port", Node()}, {"https", M({})}})},
                      {"none", Node()},
                      {"list", Node(Node::List{Node(), M({{"k", Node()}})})}})
                       .map();
  // Dropping port's null leaves https as an empty mapping, because mappings are not removed when
  // they become empty. Nothing inside the list is touched.
  EXPECT_EQ(Node(StripNulls(file)), M({{"server", M({{"https", M({})}})},
                                       {"list", Node(Node::List{Node(), M({{"k", Node()}})})}}));
}

TEST(Tree, UnfoldAndLookup) {
  Node::Map tree = Unfold({{"a.b.c", Node(1)},
                           {"a.d", Node()},
                           {"x", Node("scalar")},
                           {"x.y", Node(2)},
                           {"a.b", M({{"e", Node(3)}})}});
  // Traced in order: a.b.c makes a.b a mapping, x.y turns the scalar x into {y: 2}, and the last
  // entry replaces a.b wholesale. So c is gone, while the sibling d keeps its null.
  EXPECT_EQ(Node(tree),
            M({{"a", M({{"b", M({{"e", Node(3)}})}, {"d", Node()}})}, {"x", M({{"y", Node(2)}})}}));
  EXPECT_EQ(Lookup(tree, "a.b.e"), Node(3));
  EXPECT_EQ(Lookup(tree, "a.missing"), Node());
  EXPECT_EQ(Lookup(tree, "x.y.z"), Node());
  EXPECT_EQ(Lookup(tree, ""), Node(tree));
}

TEST(YAML, CoreSchemaScalars) {
  struct Case {
    const char* text;
    Node want;
  };
  // Only true/false and null in their three spellings are special; yes, on and nil stay text. A
  // leading zero is still decimal (017 is 17), 0o17 is octal 15, 0b and underscores are not
  // numbers, and an integer past int64 becomes a float.
  const Case cases[] = {
      {"true", Node(true)},
      {"True", Node(true)},
      {"TRUE", Node(true)},
      {"false", Node(false)},
      {"FALSE", Node(false)},
      {"yes", Node("yes")},
      {"on", Node("on")},
      {"tRUE", Node("tRUE")},
      {"~", Node()},
      {"null", Node()},
      {"", Node()},
      {"Null", Node()},
      {"nil", Node("nil")},
      {"42", Node(42)},
      {"-7", Node(-7)},
      {"+8", Node(8)},
      {"017", Node(17)},
      {"0o17", Node(15)},
      {"0x1F", Node(31)},
      {"0b1", Node("0b1")},
      {"1_000", Node("1_000")},
      {"1.5", Node(1.5)},
      {"-.5", Node(-0.5)},
      {"1e3", Node(1000.0)},
      {"1.", Node(1.0)},
      {".inf", Node(HUGE_VAL)},
      {"-.Inf", Node(-HUGE_VAL)},
      {"9223372036854775808", Node(9223372036854775808.0)},
      {"1.2.3", Node("1.2.3")},
      {"0x", Node("0x")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResolvePlainScalar(c.text), c.want) << '"' << c.text << '"';
  }
  // NaN never equals itself, so it cannot sit in the table and is checked with isnan.
  EXPECT_TRUE(std::isnan(ResolvePlainScalar(".nan").number()));
}

TEST(YAML, Documents) {
  base::Result<Node::Map> doc = ParseYAML(
      "a: 1\n"
      "b: '1'\n"
      "c: \"true\"\n"
      "d:\n"
      "e: ~\n"
      "f: |\n  text\n"
      "g: [1, x, null]\n"
      "h: {}\n"
      "1: numeric key\n"
      "~: null key\n"
      "i: !!str 5\n");
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  // Quotes and the !!str tag keep scalars as text, and both an absent value and ~ give null. A
  // literal block keeps its final newline. Keys become text: 1 becomes "1" and the null key
  // becomes "".
  EXPECT_EQ(Node(*doc), M({{"a", Node(1)},
                           {"b", Node("1")},
                           {"c", Node("true")},
                           {"d", Node()},
                           {"e", Node()},
                           {"f", Node("text\n")},
                           {"g", Node(Node::List{Node(1), Node("x"), Node()})},
                           {"h", M({})},
                           {"1", Node("numeric key")},
                           {"", Node("null key")},
                           {"i", Node("5")}}));

  // Input with no content (empty, only a comment, a bare null or a lone document marker) reads as
  // an empty mapping, not an error.
  for (const char* empty : {"", "# only a comment\n", "~\n", "---\n"}) {
    base::Result<Node::Map> e = ParseYAML(empty);
    ASSERT_TRUE(e.ok()) << empty;
    EXPECT_TRUE(e->empty());
  }
}

TEST(YAML, Failures) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"- a\n- b\n", "yaml: line 1: the top level of the document must be a mapping, not a list"},
      {"just text\n",
       "yaml: line 1: the top level of the document must be a mapping, not a scalar"},
      {"a: 1\nb: 2\na: 3\n", "yaml: line 3: mapping key \"a\" already defined at line 1"},
      {"a: [1\n", "yaml: line 2, column 1: end of sequence flow not found"},
      {"? [1, 2]\n: x\n", "yaml: line 1: a mapping key must be a scalar"},
  };
  for (const Case& c : cases) {
    base::Result<Node::Map> doc = ParseYAML(c.text);
    ASSERT_FALSE(doc.ok()) << c.text;
    EXPECT_EQ(doc.error().Message(), c.error);
  }
}

TEST(Environment, Transformer) {
  struct Case {
    const char* name;
    const char* value;
    const char* key;
    Node want;
  };
  // The prefix is removed and case is kept. A single underscore and a dot both separate levels,
  // and doubled underscores write a literal underscore. KIV_CONFIG_PATH, and names that merely
  // start with it, give the empty key.
  const Case cases[] = {
      {"KIV_server_port", "9090", "server.port", Node("9090")},
      {"KIV_SERVER_PORT", "9090", "SERVER.PORT", Node("9090")},
      {"KIV_orvaneDeployments_prod_name", "Production", "orvaneDeployments.prod.name",
       Node("Production")},
      {"KIV_mapTiles_customTilesProvider_upstream_http_headers_X__Tile__Set", "base",
       "mapTiles.customTilesProvider.upstream.http.headers.X_Tile_Set", Node("base")},
      {"KIV_a___b", "1", "a__b", Node("1")},
      {"KIV__a_", "1", "_a_", Node("1")},
      {"KIV_a.b_c", "1", "a.b.c", Node("1")},
      {"KIV_assetStore_default_authentication_oidc_scopes", " [\"read\", \"write\"] ",
       "assetStore.default.authentication.oidc.scopes",
       Node(Node::List{Node("read"), Node("write")})},
      {"KIV_logs_level", "[debug]", "logs.level", Node("[debug]")},
      {"KIV_server", "{\"port\": 9090, \"x\": [1.5, true, null]}", "server",
       M({{"port", Node(9090)}, {"x", Node(Node::List{Node(1.5), Node(true), Node()})}})},
      {"KIV_v", "  padded  ", "v", Node("  padded  ")},
      {"KIV_v", "", "v", Node("")},
      {"KIV_CONFIG_PATH", "/etc/app.yaml", "", Node()},
      {"KIV_CONFIG_PATHS", "x", "", Node()},
  };
  for (const Case& c : cases) {
    auto [key, value] = envTransformer(c.name, c.value);
    EXPECT_EQ(key, c.key) << c.name;
    if (key.empty()) continue;
    // Values are compared only for rows with a key. A value becomes a list or mapping only when
    // its trimmed text parses as one; "[debug]" does not, so it stays text. Other values stay
    // verbatim, padding and emptiness included.
    EXPECT_EQ(value, c.want) << c.name;
  }
}

TEST(Environment, Layer) {
  Node::Map layer =
      EnvironmentLayer({"PATH=/bin", "KIV_server_port=1", "kiv_lower=1", "KIV_server_port=2",
                        "KIV_a=x=y", "KIV_CONFIG_PATH=c.yaml", "KIV_flag"});
  // The later server_port entry wins. Lower-case kiv_ and other names are ignored, the value is
  // split at the first '=' only, and an entry without '=' gives empty text.
  EXPECT_EQ(Node(layer),
            M({{"server", M({{"port", Node("2")}})}, {"a", Node("x=y")}, {"flag", Node("")}}));
}

}  // namespace
}  // namespace kiv::config
