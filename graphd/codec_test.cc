// The log record form: every storable value kind and every change survive a round trip, and
// damaged records are refused.
#include "graphd/codec.h"

#include <gtest/gtest.h>

namespace graphd {
namespace {

using dbtype::List;
using dbtype::Map;

TEST(CodecTest, RoundTrip) {
  auto named = dbtype::Zone::Named("Europe/Berlin");
  ASSERT_TRUE(named.ok());
  Map props{
      {"b", Value(true)},
      {"i", Value(int64_t{-7})},
      {"f", Value(2.5)},
      {"s", Value("text with \0 inside")},
      {"bytes", Value(dbtype::Bytes{0, 1, 255})},
      {"utc", Value(dbtype::DateTime(1700000000, 123456789))},
      {"zoned", Value(dbtype::DateTime(1700000000, 1, *named))},
      {"offset", Value(dbtype::DateTime(5, 6, dbtype::Zone::Fixed(-3600, "Offset")))},
      {"date", Value(dbtype::Date::FromEpochDays(19000))},
      {"duration", Value(dbtype::Duration{1, 2, 3, 4})},
      {"point", Value(dbtype::Point2D{1, 2, 4326})},
      {"list", Value(List{Value("a"), Value("b")})},
      {"empty", Value(List{})},
  };
  std::vector<Change> changes;
  Change create(Change::Op::kCreateNode);
  create.id = 42;
  create.labels = {"__DOC__", "dash boards"};
  create.props = props;
  changes.push_back(create);
  Change set(Change::Op::kSetNodeProperty);
  set.id = 42;
  set.key = "meta.touched";
  set.new_value = Value(dbtype::DateTime(1, 2));
  changes.push_back(set);
  Change rel(Change::Op::kCreateRel);
  rel.id = 3;
  rel.key = "children";
  rel.start = 1;
  rel.end = 42;
  changes.push_back(rel);
  Change index(Change::Op::kCreateIndex);
  index.index =
      std::make_shared<const IndexDef>(IndexDef{"c", IndexType::kText, "L", {"a", "b"}, "c"});
  changes.push_back(index);
  Change constraint(Change::Op::kCreateConstraint);
  constraint.constraint =
      std::make_shared<const ConstraintDef>(ConstraintDef{"c", "L", {"a", "b"}});
  changes.push_back(constraint);

  auto rec = DecodeRecord(EncodeChanges("store", changes));
  ASSERT_TRUE(rec.ok()) << rec.error().Message();
  EXPECT_EQ(rec->database, "store");
  ASSERT_EQ(rec->changes.size(), changes.size());
  EXPECT_EQ(rec->changes[0].labels, create.labels);
  EXPECT_EQ(rec->changes[0].props, props);  // exact: same instants and zones
  EXPECT_EQ(rec->changes[1].key, "meta.touched");
  EXPECT_EQ(rec->changes[1].new_value, set.new_value);
  EXPECT_EQ(rec->changes[2].start, 1);
  EXPECT_EQ(rec->changes[2].end, 42);
  EXPECT_EQ(rec->changes[3].index->type, IndexType::kText);
  EXPECT_EQ(rec->changes[3].index->owning_constraint, "c");
  EXPECT_EQ(rec->changes[4].constraint->properties, (std::vector<std::string>{"a", "b"}));

  auto db = DecodeRecord(EncodeCreateDatabase("kivstore"));
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(db->created_database, "kivstore");

  std::string bytes = EncodeChanges("store", changes);
  for (size_t cut : {size_t{1}, bytes.size() / 2, bytes.size() - 1}) {
    EXPECT_FALSE(DecodeRecord(std::string_view(bytes).substr(0, cut)).ok()) << cut;
  }
  EXPECT_FALSE(DecodeRecord(bytes + "x").ok());
}

}  // namespace
}  // namespace graphd
