// The log record form: every storable value kind and every change survive a round trip, and
// damaged records are refused.
#include "graphd/codec.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace graphd {
namespace {

using dbtype::List;
using dbtype::Map;

// The map holds each value kind the record stores, including a named zone, a fixed offset with its
// name, bytes above 127 and an empty list, so a value whose kind, instant or zone is lost fails
// the map comparison.
TEST(CodecTest, RoundTrip) {
  // The zoned value below dereferences this result, so the test stops if the zone name is unknown.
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
  // Node, property, relationship and schema changes go through one record, each filling only the
  // fields its op uses.
  std::vector<Change> changes;
  Change create(Change::Op::kCreateNode);
  create.id = 42;
  // The labels include a space, so a label survives only if its length, not a separator, bounds
  // it.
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
  // Index and constraint definitions travel behind shared pointers, so decoding must build new
  // definitions rather than leave the pointers empty.
  index.index =
      std::make_shared<const IndexDef>(IndexDef{"c", IndexType::kText, "L", {"a", "b"}, "c"});
  changes.push_back(index);
  Change constraint(Change::Op::kCreateConstraint);
  constraint.constraint =
      std::make_shared<const ConstraintDef>(ConstraintDef{"c", "L", {"a", "b"}});
  changes.push_back(constraint);

  // Decoding the encoding must give back the database name and every change in order; the checks
  // compare the fields each op carries.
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

  // A creation record has an empty change list; created_database alone tells it apart.
  auto db = DecodeRecord(EncodeCreateDatabase("kivstore"));
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(db->created_database, "kivstore");

  std::string bytes = EncodeChanges("store", changes);
  // Cuts after one byte, at the middle and one short of the end: each truncated record must be
  // refused, not partly decoded.
  for (size_t cut : {size_t{1}, bytes.size() / 2, bytes.size() - 1}) {
    EXPECT_FALSE(DecodeRecord(std::string_view(bytes).substr(0, cut)).ok()) << cut;
  }
  // A trailing byte is refused too, so the decoder must consume the record exactly.
  EXPECT_FALSE(DecodeRecord(bytes + "x").ok());
}

// The bytes of a record are fixed: logs written by earlier builds must replay, so a change to the
// form shows up here.
TEST(CodecTest, RecordBytesAreStable) {
  // The changes cover a node with labels and properties, a property set, a relationship, an index
  // with an owning constraint, and a dropped constraint.
  std::vector<Change> changes;
  Change create(Change::Op::kCreateNode);
  create.id = 7;
  create.labels = {"__DOC__", "items"};
  create.props = {{"rank", Value(int64_t{3})}, {"title", Value("kiv")}};
  changes.push_back(create);
  Change set(Change::Op::kSetNodeProperty);
  set.id = 7;
  set.key = "__update_time__";
  set.old_value = Value(int64_t{1});  // undo only: not logged
  set.new_value = Value(dbtype::DateTime(1700000000, 5));
  changes.push_back(set);
  Change rel(Change::Op::kCreateRel);
  rel.id = 2;
  rel.key = "items";
  rel.start = 1;
  rel.end = 7;
  changes.push_back(rel);
  Change index(Change::Op::kCreateIndex);
  index.index =
      std::make_shared<const IndexDef>(IndexDef{"by_id", IndexType::kText, "L", {"a", "b"}, "c"});
  changes.push_back(index);
  Change constraint(Change::Op::kDropConstraint);
  constraint.constraint = std::make_shared<const ConstraintDef>(ConstraintDef{"c", "L", {"a"}});
  changes.push_back(constraint);

  // A single differing byte anywhere in the encoding fails the comparison.
  const std::string golden =
      "040000006d61696e0000000005000000000700000000000000000000000002000000070000005f5f444f435f"
      "5f050000006974656d73020000000400000072616e6b030300000000000000050000007469746c6505030000"
      "006b697600000000000000000000000000000000000000000000000000000000000000000000000000000000"
      "00000000000207000000000000000f0000005f5f7570646174655f74696d655f5f0900f15365000000000500"
      "0000010000000003000000555443000000000000000000000000000000000000000000000000000000000000"
      "0000000000000000000000000000000000000000000000040200000000000000050000006974656d73000000"
      "0000000000000100000000000000070000000000000000000000000000000000000000000000000000000000"
      "0000000000000007000000000000000000000000000000000000000000000000000000000000000000000000"
      "000500000062795f696401010000004c02000000010000006101000000620100000063000000000000000000"
      "0000000a00000000000000000000000000000000000000000000000000000000000000000000000000000000"
      "00000000000000000000000000000100000063010000004c010000000100000061";
  std::string hex;
  // Each byte goes through unsigned char, so a byte above 127 prints as two hex digits.
  for (unsigned char c : EncodeChanges("main", changes)) hex += fmt::format("{:02x}", c);
  EXPECT_EQ(hex, golden);
  auto rec = DecodeRecord(EncodeChanges("main", changes));
  ASSERT_TRUE(rec.ok());
  // Name and label checks show the decoded definitions are the ones written, not just bytes of the
  // right length.
  EXPECT_EQ(rec->changes[3].index->name, "by_id");
  EXPECT_EQ(rec->changes[4].constraint->label, "L");
  // A property change carries no index definition, so the decoded pointer must stay empty.
  EXPECT_FALSE(rec->changes[1].index);
}

}  // namespace
}  // namespace graphd
