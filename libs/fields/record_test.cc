/*
 * Tests the tag lookup and member visiting of record.h, using one tagged and one untagged record.
 */
#include "libs/fields/record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fields_test {

struct Server {
  int Port = 0;
  std::string Host;
};
BOOST_DESCRIBE_STRUCT(Server, (), (Port, Host))
KIV_FIELD_TAGS(Server, R"(koanf:"port" validate:"min=1")", R"(koanf:"host,omitempty")")

struct Untagged {
  int A = 1;
};
// Untagged has no KIV_FIELD_TAGS, so the fallback overload supplies an empty span.
BOOST_DESCRIBE_STRUCT(Untagged, (), (A))

TEST(LookupTagTest, Cases) {
  struct Case {
    std::string tag, key;
    std::optional<std::string> want;
  };
  // `json:a` has no opening quote, so the scan stops and the key is absent; an empty quoted value
  // gives "", which is not absent.
  const std::vector<Case> cases = {
      {R"(json:"a,omitempty" db:"b")", "json", "a,omitempty"},
      {R"(json:"a,omitempty" db:"b")", "db", "b"},
      {R"(json:"a")", "yaml", std::nullopt},
      {R"(json:"")", "json", ""},
      {R"(json:"with \"quote\"")", "json", "with \"quote\""},
      {R"(json:a)", "json", std::nullopt},
      {"", "json", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fields::LookupTag(c.tag, c.key), c.want) << c.tag << " / " << c.key;
  }
}

TEST(ForEachFieldTest, VisitsMembersInOrderWithTags) {
  Server s{8080, "localhost"};
  std::vector<std::string> seen;
  fields::ForEachField(s, [&](std::string_view name, std::string_view tag, auto& member) {
    seen.push_back(std::string(name) + "=" + fields::GetTag(tag, "koanf"));
    // member is a live reference, so writing 9 to the int member changes s.Port.
    if constexpr (std::is_same_v<std::decay_t<decltype(member)>, int>) member = 9;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"Port=port", "Host=host,omitempty"}));
  EXPECT_EQ(s.Port, 9);
}

TEST(ForEachFieldTest, RecordWithoutTagsHasEmptyTags) {
  Untagged u;
  int visits = 0;
  fields::ForEachField(u, [&](std::string_view name, std::string_view tag, auto&) {
    EXPECT_EQ(name, "A");
    EXPECT_TRUE(tag.empty());
    ++visits;
  });
  EXPECT_EQ(visits, 1);
  EXPECT_TRUE(fields::kIsRecord<Server>);
  EXPECT_FALSE(fields::kIsRecord<int>);
}

}  // namespace fields_test
