/*
 * Tests the field cache with small described records, each of which isolates one rule. The rules
 * covered are tag names and drops, visibility, dominance at equal and at different depths,
 * embedding through bases, pointers and tags, leaf types, and declaration order. Further tests
 * check index paths through FieldByIndex, cached tag and validation errors, and the abort on a
 * non-record. The rest cover concurrent callers, List::Match preference, the comparison FoldFunc
 * picks for each shape of name, and ParseStandardTag.
 */
#include "libs/fields/cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace fields {
namespace {

// A record with a tagged field, an unexported one and a dropped one.
class Basic {
 public:
  // A is renamed "a" by its tag and Z is dropped by "-"; the private b is not exported, so only
  // "a" remains.
  std::string A;
  std::string Z;

 private:
  std::string b;
  BOOST_DESCRIBE_CLASS(Basic, (), (A, Z), (), (b))
};
KIV_FIELD_TAGS(Basic, R"(docstore:"a")", R"(docstore:"-")")

struct E1 {
  int X = 0;
};
BOOST_DESCRIBE_STRUCT(E1, (), (X))
struct E2 {
  int X = 0;
};
BOOST_DESCRIBE_STRUCT(E2, (), (X))
struct E3 {
  int X = 0;
};
BOOST_DESCRIBE_STRUCT(E3, (), (X))
KIV_FIELD_TAGS(E3, R"(docstore:"X")")

struct Ambiguous : E1, E2 {
  // E1 and E2 each contribute an untagged X at depth 2, so X is ambiguous and only Y survives.
  int Y = 0;
};
BOOST_DESCRIBE_STRUCT(Ambiguous, (E1, E2), (Y))

struct TaggedWins : E1, E3 {};
// Both X fields sit at depth 2, but E3's X has its name from a tag, which dominates the untagged
// one from E1.
BOOST_DESCRIBE_STRUCT(TaggedWins, (E1, E3), ())

struct OuterWins : E1 {
  // This X at depth 1 dominates E1's X at depth 2; its index is {1} because the base E1 takes
  // position 0.
  int X = 0;
};
BOOST_DESCRIBE_STRUCT(OuterWins, (E1), (X))

struct W1 : E1 {};
BOOST_DESCRIBE_STRUCT(W1, (E1), ())
struct W2 : E1 {};
BOOST_DESCRIBE_STRUCT(W2, (E1), ())
struct Twice : W1, W2 {
  // E1 is reached through both W1 and W2, so its X is listed twice and drops out, leaving Y.
  int Y = 0;
};
BOOST_DESCRIBE_STRUCT(Twice, (W1, W2), (Y))

struct SelfEmbed {
  // Next embeds SelfEmbed by pointer; the record is already visited when reached again, so only V
  // is listed.
  std::shared_ptr<SelfEmbed> Next;
  int V = 0;
};
BOOST_DESCRIBE_STRUCT(SelfEmbed, (), (Next, V))
KIV_FIELD_TAGS(SelfEmbed, R"(embed:"")", "")

struct EmbedKinds {
  E1 Inner;           // embedded with a tag name: one field
  std::string Label;  // embedded non-record
  // This is the test cache's leaf type, so it is listed directly although it is tagged embed.
  std::chrono::sys_time<std::chrono::nanoseconds> When;
};
BOOST_DESCRIBE_STRUCT(EmbedKinds, (), (Inner, Label, When))
KIV_FIELD_TAGS(EmbedKinds, R"(embed:"" docstore:"inner")", R"(embed:"")", R"(embed:"")")

// An unexported embedded record still contributes its exported fields.
class HiddenBase : private E1 {
 public:
  // The private base E1 is embedded but not exported; its exported X is still promoted, ahead of
  // Own in declaration order.
  int Own = 0;
  BOOST_DESCRIBE_CLASS(HiddenBase, (E1), (Own), (), ())
};

struct XY {
  int X = 0;
  int Y = 0;
};
BOOST_DESCRIBE_STRUCT(XY, (), (X, Y))
struct Order {
  int B = 0;
  // E is embedded, so X and Y take its place between B and A, with indices {1,0} and {1,1}.
  XY E;
  int A = 0;
};
BOOST_DESCRIBE_STRUCT(Order, (), (B, E, A))
KIV_FIELD_TAGS(Order, "", R"(embed:"")", "")

struct BadTag {
  // Its tag "-,omitempty" makes the tag parser fail, and the whole type fails with it.
  int A = 0;
};
BOOST_DESCRIBE_STRUCT(BadTag, (), (A))
KIV_FIELD_TAGS(BadTag, R"(docstore:"-,omitempty")")

struct Names {
  // Three names that fold to the same key, for checking that an exact match beats the earliest
  // folding one.
  int A = 0, B = 0, C = 0;
};
BOOST_DESCRIBE_STRUCT(Names, (), (A, B, C))
KIV_FIELD_TAGS(Names, R"(docstore:"TITLE")", R"(docstore:"Title")", R"(docstore:"title")")

Cache NewTestCache() {
  // Uses the standard "docstore" grammar, accepts every type, and treats only nanosecond sys_time
  // as a leaf.
  return Cache(
      [](std::string_view tag) -> base::Result<ParsedTag> {
        KIV_ASSIGN_OR_RETURN(StandardTag t, ParseStandardTag("docstore", tag));
        return ParsedTag{t.name, t.keep, t.options};
      },
      nullptr,
      [](const Type* t) { return t == TypeOf<std::chrono::sys_time<std::chrono::nanoseconds>>(); });
}

std::vector<std::string> NamesOf(Cache& c, const Type* t) {
  auto list = c.Fields(t);
  // A failure is recorded without stopping the test, and no names are returned then.
  EXPECT_TRUE(list.ok()) << list.error().Message();
  std::vector<std::string> out;
  if (list.ok()) {
    for (const Field& f : **list) out.push_back(f.Name);
  }
  return out;
}

using Names_ = std::vector<std::string>;

TEST(CacheFields, VisibilityDominanceAndOrder) {
  Cache c = NewTestCache();
  struct Case {
    const char* what;
    const Type* type;
    Names_ want;
  };
  const Case cases[] = {
      {"tagged, unexported, dropped", TypeOf<Basic>(), {"a"}},
      {"ambiguous at the same depth", TypeOf<Ambiguous>(), {"Y"}},
      {"tagged one dominates", TypeOf<TaggedWins>(), {"X"}},
      {"outer one dominates", TypeOf<OuterWins>(), {"X"}},
      {"same record twice", TypeOf<Twice>(), {"Y"}},
      {"self by pointer", TypeOf<SelfEmbed>(), {"V"}},
      {"tagged embed, non-record embed, leaf", TypeOf<EmbedKinds>(), {"inner", "Label", "When"}},
      {"declaration order", TypeOf<Order>(), {"B", "X", "Y", "A"}},
      {"unexported embedded record", TypeOf<HiddenBase>(), {"X", "Own"}},
  };
  for (const Case& tc : cases) EXPECT_EQ(NamesOf(c, tc.type), tc.want) << tc.what;
}

TEST(CacheFields, IndexPathsReachTheFields) {
  Cache c = NewTestCache();
  auto list = c.Fields<OuterWins>();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ((*list)->size(), 1u);
  EXPECT_EQ((**list)[0].Index, std::vector<int>({1}));
  EXPECT_FALSE((**list)[0].NameFromTag);

  auto order = c.Fields<Order>();
  ASSERT_TRUE(order.ok());
  EXPECT_EQ((**order)[1].Index, std::vector<int>({1, 0}));
  Order o;
  o.E.X = 7;
  // Walks Order to E at position 1 and then to X at position 0; no pointer is crossed, so allocate
  // has no effect.
  auto [p, t] = FieldByIndex(&o, TypeOf<Order>(), (**order)[1].Index, false);
  ASSERT_EQ(t, TypeOf<int>());
  EXPECT_EQ(*static_cast<int*>(p), 7);
}

TEST(CacheFields, TagErrorIsCached) {
  Cache c = NewTestCache();
  auto first = c.Fields<BadTag>();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().Message(), "\"-\" field tag with options");
  auto second = c.Fields<BadTag>();
  // The second call hits the cached entry and gets the same error without reparsing.
  EXPECT_EQ(second.error(), first.error());
}

TEST(CacheFields, ValidateRefuses) {
  base::Error refused = base::New("refused");
  Cache c([](std::string_view) -> base::Result<ParsedTag> { return ParsedTag{}; },
          [&](const Type*) { return refused; }, nullptr);
  // The refusal comes back before any tag is parsed.
  EXPECT_EQ(c.Fields<E1>().error(), refused);
}

TEST(CacheFields, NonRecordAborts) {
  Cache c = NewTestCache();
  EXPECT_DEATH((void)c.Fields<int>(), "fields: Fields of non-struct type");
}

TEST(CacheFields, ConcurrentCallersAgree) {
  Cache c = NewTestCache();
  std::vector<std::thread> threads;
  std::vector<Names_> got(8);
  for (int i = 0; i < 8; ++i) {
    // Eight threads may all miss at first, and each must still see the same order.
    threads.emplace_back([&, i] { got[i] = NamesOf(c, TypeOf<Order>()); });
  }
  for (auto& t : threads) t.join();
  for (const Names_& g : got) EXPECT_EQ(g, Names_({"B", "X", "Y", "A"}));
}

TEST(ListMatch, ExactWinsThenEarliestFold) {
  Cache c = NewTestCache();
  auto list = c.Fields<Names>();
  ASSERT_TRUE(list.ok());
  EXPECT_EQ((*list)->Match("title")->Name, "title");
  // "tItle" folds to all three names, and the first, TITLE, wins.
  EXPECT_EQ((*list)->Match("tItle")->Name, "TITLE");
  EXPECT_EQ((*list)->Match("other"), nullptr);
}

TEST(FoldFunc, ChosenComparisons) {
  struct Case {
    const char* name;
    const char* key;
    bool want;
  };
  const Case cases[] = {
      {"Kind", "KIND", true},
      {"Kind", "kind", true},
      {"Kind", "\u212Aind", true},
      {"Kind", "\u212Ain", false},
      {"Is", "I\u017F", true},
      {"Is", "I\u017Fx", false},
      {"Name2", "name2", true},
      {"Name2", "name", false},
      {"Name2", "nAme3", false},
      {"a_b", "A_B", true},
      {"a_b", "A-B", false},
      {"Title", "TITLE", true},
      {"Title", "TITLf", false},
      {"\u00C4rger", "\u00E4RGER", true},
      {"\u03A3igma", "\u03C2IGMA", true},
      {"\u00C4rger", "Arger", false},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(FoldFunc(tc.name)(tc.name, tc.key), tc.want) << tc.name << " vs " << tc.key;
  }
}

TEST(ParseStandardTag, Rules) {
  struct Case {
    const char* tag;
    bool ok;
    std::string name;
    bool keep;
    std::vector<std::string> options;
  };
  // "-," fails because its empty second piece still counts as an option; a tag without a docstore
  // key gives an empty, kept name.
  const Case cases[] = {
      {R"(docstore:"name,omitempty,x")", true, "name", true, {"omitempty", "x"}},
      {R"(docstore:"-")", true, "", false, {}},
      {R"(docstore:"-,")", false, "", false, {}},
      {R"(docstore:"")", true, "", true, {}},
      {R"(json:"j")", true, "", true, {}},
      {R"(docstore:",omitempty")", true, "", true, {"omitempty"}},
  };
  for (const Case& tc : cases) {
    auto got = ParseStandardTag("docstore", tc.tag);
    ASSERT_EQ(got.ok(), tc.ok) << tc.tag;
    if (!got.ok()) {
      EXPECT_EQ(got.error().Message(), "\"-\" field tag with options");
      continue;
    }
    EXPECT_EQ(got->name, tc.name) << tc.tag;
    EXPECT_EQ(got->keep, tc.keep) << tc.tag;
    EXPECT_EQ(got->options, tc.options) << tc.tag;
  }
}

}  // namespace
}  // namespace fields
