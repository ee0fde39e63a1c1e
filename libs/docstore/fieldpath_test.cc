/*
 * Table tests for field paths: parsing dotted text into components and its errors, quoting of
 * components in the service form, the sort order and overlap check of checkNoDupOrPrefix, and
 * nested map building by setAtPath.
 */
#include "libs/docstore/fieldpath.h"

#include <gtest/gtest.h>

namespace docstore {
namespace {

namespace dd = docstoredata;

TEST(ParseDotSeparatedString, Cases) {
  struct Case {
    std::string in;
    FieldPath want;
    std::string err;
  };
  // The empty string splits into one empty component, so it fails with the component error rather
  // than the empty-path one.
  const Case cases[] = {
      {"a.b", {"a", "b"}, ""},
      {"a", {"a"}, ""},
      {"a..b", {}, "docstore: empty component in field path"},
      {".a", {}, "docstore: empty component in field path"},
      {"a.", {}, "docstore: empty component in field path"},
      {"", {}, "docstore: empty component in field path"},
      {"a/b", {}, "docstore: \"a/b\" contains an invalid rune (one of ~*/[])"},
      {"x[0]", {}, "docstore: \"x[0]\" contains an invalid rune (one of ~*/[])"},
      {"~a", {}, "docstore: \"~a\" contains an invalid rune (one of ~*/[])"},
      {"a*", {}, "docstore: \"a*\" contains an invalid rune (one of ~*/[])"},
  };
  for (const Case& c : cases) {
    auto got = parseDotSeparatedString(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
  EXPECT_EQ(FieldPath().validate().Message(), "docstore: empty field path");
  EXPECT_EQ(FieldPath({"a", ""}).validate().Message(), "docstore: empty component in field path");
}

TEST(ToServiceFieldPath, QuotesWhatIsNotAnIdentifier) {
  struct Case {
    FieldPath in;
    std::string want;
  };
  // Expected texts are C++ literals, so "\\" is one backslash. An invalid byte comes out as the
  // replacement character U+FFFD in UTF-8, and a path without components gives empty text.
  const Case cases[] = {
      {{"a", "b"}, "a.b"},
      {{"a", "my-field", "1st"}, "a.`my-field`.`1st`"},
      {{"a.b", "x"}, "`a.b`.x"},
      {{"x`y"}, "`x\\`y`"},
      {{"a\\b"}, "`a\\\\b`"},
      {{""}, "``"},
      {{"_ok9"}, "_ok9"},
      {{"\xff"}, "`\xEF\xBF\xBD`"},
      {{"caf\xC3\xA9"}, "`caf\xC3\xA9`"},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.in.toServiceFieldPath(), c.want) << c.in.String();
}

TEST(CheckNoDupOrPrefix, SortsAndRefusesOverlaps) {
  std::vector<FieldPath> prefix = {{"a", "b"}, {"a"}};
  EXPECT_EQ(checkNoDupOrPrefix(prefix).Message(),
            "field path [a] cannot be used in the same update as [a b]");

  std::vector<FieldPath> dup = {{"x"}, {"x"}};
  EXPECT_EQ(checkNoDupOrPrefix(dup).Message(),
            "field path [x] cannot be used in the same update as [x]");

  // ["ab"] sorts after ["a" "y"] because "a" < "ab" at the first component. It shares a leading
  // byte but is not a prefix path, so the check passes.
  std::vector<FieldPath> fine = {{"a", "y"}, {"a", "x"}, {"ab"}};
  EXPECT_FALSE(checkNoDupOrPrefix(fine));
  EXPECT_EQ(fine, (std::vector<FieldPath>{{"a", "x"}, {"a", "y"}, {"ab"}}));
}

TEST(SetAtPath, BuildsNestedMaps) {
  dd::ValueMap m;
  setAtPath(m, {"a", "b"}, dd::NewIntegerValue(1));
  setAtPath(m, {"a", "x"}, dd::NewIntegerValue(2));
  // A null value writes nothing, so only "a" sits at the top level.
  setAtPath(m, {"c"}, nullptr);
  ASSERT_EQ(m.size(), 1u);
  auto a = dd::GetMapValue(m["a"]);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(dd::GetIntegerValue(a->Fields["b"]), 1);
  EXPECT_EQ(dd::GetIntegerValue(a->Fields["x"]), 2);
}

}  // namespace
}  // namespace docstore
