/*
 * Tests DecodeStrict on YAML text turned into a tree by ParseYAML, using two described records
 * whose koanf tags cover every supported member kind. DecodeYAML yields a decoded Outer, and
 * Failure reduces a failed decode to its failure lines so cases compare plain text. The tests
 * cover successful decoding, nulls and absent keys, loose scalar conversions, single values as
 * lists, case-insensitive key matching, and the wording and order of failures.
 */
#include "internal/config/decode.h"

#include <gtest/gtest.h>

#include "internal/config/yaml.h"

namespace kiv::config {
namespace decode_test {

struct Inner {
  std::string Name;
  int64_t Size = 0;
};
BOOST_DESCRIBE_STRUCT(Inner, (), (Name, Size))
KIV_FIELD_TAGS(Inner, R"(koanf:"name")", R"(koanf:"size")")

struct Outer {
  int64_t Count = 0;
  bool Flag = false;
  std::string Text;
  std::optional<bool> Maybe;
  std::optional<Inner> Opt;
  std::vector<std::string> Items;
  std::optional<std::vector<Inner>> Entries;
  std::map<std::string, Inner> ByName;
  std::map<std::string, std::string> Headers;
  Inner Nested;
  // Tagged "-", so no key ever reaches it, and a "Hidden" key in the input is reported as invalid.
  bool Hidden = false;
};
BOOST_DESCRIBE_STRUCT(Outer, (),
                      (Count, Flag, Text, Maybe, Opt, Items, Entries, ByName, Headers, Nested,
                       Hidden))
KIV_FIELD_TAGS(Outer, R"(koanf:"count")", R"(koanf:"flag")", R"(koanf:"text")", R"(koanf:"maybe")",
               R"(koanf:"opt")", R"(koanf:"items")", R"(koanf:"entries")", R"(koanf:"byName")",
               R"(koanf:"headers")", R"(koanf:"nested")", R"(koanf:"-")")

base::Result<Outer> DecodeYAML(const std::string& text) {
  base::Result<Node::Map> tree = ParseYAML(text);
  EXPECT_TRUE(tree.ok()) << tree.error().Message();
  // The parsed top-level mapping is wrapped as a map node, so the root path is the empty string
  // and shows as '' in messages.
  return DecodeStrict<Outer>(Node(*tree));
}

std::string Failure(const std::string& text) {
  base::Result<Outer> out = DecodeYAML(text);
  // Returns "decoded" on success, so an unexpected success fails the comparison with a readable
  // value.
  if (out.ok()) return "decoded";
  const std::string frame = "decoding failed due to the following error(s):\n\n";
  std::string msg = out.error().Message();
  EXPECT_TRUE(msg.starts_with(frame)) << msg;
  // The min keeps substr in range when the message is shorter than the frame, a case the EXPECT
  // above has already flagged.
  return msg.substr(std::min(msg.size(), frame.size()));
}

TEST(Decode, FieldsListsMapsAndOptionals) {
  base::Result<Outer> out = DecodeYAML(
      "count: 3\nflag: true\ntext: hi\nmaybe: false\nopt: {}\nitems: [a, b]\n"
      "entries: []\nbyName: {x: {name: X, size: 1}}\nheaders: {X-A: 5}\n"
      "nested: {name: n}\n");
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(out->Count, 3);
  EXPECT_TRUE(out->Flag);
  EXPECT_EQ(out->Text, "hi");
  EXPECT_EQ(out->Maybe, std::optional<bool>(false));
  ASSERT_TRUE(out->Opt.has_value());  // an empty mapping makes an optional record present
  EXPECT_EQ(out->Opt->Name, "");
  EXPECT_EQ(out->Items, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(out->Entries.has_value());  // an empty list is not an absent one
  EXPECT_TRUE(out->Entries->empty());
  EXPECT_EQ(out->ByName.at("x").Name, "X");
  EXPECT_EQ(out->Headers.at("X-A"), "5");
  EXPECT_EQ(out->Nested.Name, "n");
}

TEST(Decode, NullsAndAbsentKeysLeaveZeroValues) {
  // Bare keys with nothing after the colon are nulls as well, so each optional stays absent and
  // the map stays empty.
  base::Result<Outer> out = DecodeYAML("count: ~\nmaybe: null\nopt:\nentries:\nbyName:\n");
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(out->Count, 0);
  EXPECT_FALSE(out->Maybe.has_value());
  EXPECT_FALSE(out->Opt.has_value());
  EXPECT_FALSE(out->Entries.has_value());
  EXPECT_TRUE(out->ByName.empty());
}

TEST(Decode, LooseConversions) {
  struct Case {
    const char* yaml;
    int64_t count;
    bool flag;
    const char* text;
  };
  // Traced: '0x1f' is read in base 16 as 31, and '-0o17' is -15. Flag '' is false, while 2 and 0.5
  // are true. Count 2.9 truncates to 2, -2.9 to -2, and true becomes 1. Text true becomes "1".
  const Case cases[] = {
      {"count: '12'\nflag: '1'\ntext: 5", 12, true, "5"},
      {"count: '0x1f'\nflag: t\ntext: 1.25", 31, true, "1.25"},
      {"count: '-0o17'\nflag: 'F'\ntext: true", -15, false, "1"},
      {"count: '0b101'\nflag: ''\ntext: false", 5, false, "0"},
      {"count: ''\nflag: 2\ntext: -3", 0, true, "-3"},
      {"count: 2.9\nflag: 0\ntext: 1e21", 2, false, "1000000000000000000000"},
      {"count: -2.9\nflag: 0.5\ntext: ''", -2, true, ""},
      {"count: true\nflag: 'True'\ntext: x", 1, true, "x"},
  };
  for (const Case& c : cases) {
    base::Result<Outer> out = DecodeYAML(c.yaml);
    ASSERT_TRUE(out.ok()) << c.yaml << ": " << out.error().Message();
    EXPECT_EQ(out->Count, c.count) << c.yaml;
    EXPECT_EQ(out->Flag, c.flag) << c.yaml;
    EXPECT_EQ(out->Text, c.text) << c.yaml;
  }
}

TEST(Decode, SingleValuesBecomeLists) {
  // A scalar fills a one-element list, and a single mapping decodes as the only record of the
  // entries list.
  base::Result<Outer> out = DecodeYAML("items: openid\nentries: {name: one}\n");
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(out->Items, std::vector<std::string>{"openid"});
  ASSERT_TRUE(out->Entries.has_value());
  ASSERT_EQ(out->Entries->size(), 1u);
  EXPECT_EQ((*out->Entries)[0].Name, "one");
  // An empty mapping is the one mapping that becomes an empty list instead of a list of one.
  out = DecodeYAML("items: {}\n");
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->Items.empty());
}

TEST(Decode, CaseInsensitiveOnlyWithoutExactKey) {
  // With no exact key present, COUNT and NAME match their fields ignoring case, including inside
  // the nested record reached through Nested.
  base::Result<Outer> out = DecodeYAML("COUNT: 4\nNested: {NAME: a}\n");
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(out->Count, 4);
  EXPECT_EQ(out->Nested.Name, "a");
  // With the exact key present, the other spelling is an undeclared key.
  EXPECT_EQ(Failure("count: 1\nCount: 2\n"), "'' has invalid keys: Count");
}

TEST(Decode, Failures) {
  struct Case {
    const char* yaml;
    const char* failures;
  };
  // Failures appear in the order fields are decoded, which follows Outer's declaration order:
  // entries, then byName, then nested. Within one mapping, invalid keys are listed with alpha
  // before zeta. A quoted '1.5' fails as a whole number, while the unquoted float 2.9 is accepted.
  const Case cases[] = {
      {"zeta: 1\nalpha: 2\ncount: 1\n", "'' has invalid keys: alpha, zeta"},
      {"Hidden: true\n", "'' has invalid keys: Hidden"},
      {"byName: {a: {name: x, extra: 1}}\nentries: [{}, {bad: 1}]\nnested: {size: 1, z: 2}\n",
       "'entries[1]' has invalid keys: bad\n'byName[a]' has invalid keys: extra\n"
       "'nested' has invalid keys: z"},
      {"count: abc\n", "'count' cannot parse \"abc\" as a whole number"},
      {"count: '1.5'\n", "'count' cannot parse \"1.5\" as a whole number"},
      {"count: [1]\n", "'count' expected a whole number, got a list"},
      {"count: 1e300\n", "'count' number 1e+300 is out of range for a whole number"},
      {"flag: yes\n", "'flag' cannot parse \"yes\" as a truth value"},
      {"flag: {}\nmaybe: {}\n",
       "'flag' expected a truth value, got a mapping\n'maybe' expected a truth value, got a "
       "mapping"},
      {"text: [a]\n", "'text' expected a text, got a list"},
      {"nested: text\n", "'nested' expected a mapping, got a text"},
      {"byName: [1]\n", "'byName' expected a mapping, got a list"},
      {"items: [a, [b]]\n", "'items[1]' expected a text, got a list"},
  };
  for (const Case& c : cases) EXPECT_EQ(Failure(c.yaml), c.failures) << c.yaml;
}

}  // namespace decode_test
}  // namespace kiv::config
