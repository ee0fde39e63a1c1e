/*
 * Tests for ValueReader and ValueWriter, built on two helpers: Decode runs one ReadNext over a
 * byte buffer and returns the value along with the two error channels, and Encode packs one value
 * with a ValueWriter and returns the bytes. Reader tests feed PackStream bytes and check which
 * channel reports a failure: the Unpacker's error stops the message, while the reader's error sink
 * marks one bad value. Writer tests compare exact bytes under each ValueRules. The round-trip test
 * feeds Encode's output back into Decode under the same rules.
 */
#include "orvane/internal/packstream/values.h"

#include <functional>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orvane/dbtype/graph.h"
#include "orvane/dbtype/temporal.h"

namespace orvane::packstream {
namespace {

using Bytes = std::vector<uint8_t>;
using dbtype::Value;

// Outcome of one decode: the value and both error texts, each empty when that channel stayed
// clean.
struct Read {
  Value value;
  std::string unpack_err;
  std::string value_err;
};

// Uses a fresh Unpacker and error sink for every call, so no failure carries over between cases;
// no error factory is passed, so value errors hold only their plain text.
Read Decode(const Bytes& in, ValueRules rules = {}) {
  Unpacker u;
  u.Reset(in);
  base::Error err;
  ValueReader r(u, rules, &err);
  Read out;
  // ReadNext calls Next first, so the buffer's first byte is taken as the value's marker.
  out.value = r.ReadNext();
  out.unpack_err = u.Err().Message();
  out.value_err = err.Message();
  return out;
}

// Refused kinds are collected only when a vector is given; otherwise the callback drops them and
// the refused value still writes nothing.
Bytes Encode(const Value& v, ValueRules rules = {}, bool allow_graph = true,
             std::vector<Value::Kind>* refused = nullptr) {
  Packer p;
  p.Begin({});
  ValueWriter w(p, rules, allow_graph, [&](Value::Kind k) {
    if (refused) refused->push_back(k);
  });
  w.Write(v);
  return p.End().buf;
}

// Major 4 with the legacy date-time forms: nodes and relationships use the layouts without element
// ids.
constexpr ValueRules kBolt4{4, false};
// Major 4 but with the UTC forms, which separates the use_utc choice from the major version.
constexpr ValueRules kBolt4Utc{4, true};
constexpr ValueRules kBolt5{5, true};

TEST(ValueReaderTest, Scalars) {
  EXPECT_EQ(Decode({0xC0}).value, Value());
  EXPECT_EQ(Decode({0xC3}).value, Value(true));
  EXPECT_EQ(Decode({0xC2}).value, Value(false));
  EXPECT_EQ(Decode({0xC8, 0x80}).value, Value(-128));
  EXPECT_EQ(Decode({0xC1, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0}).value, Value(1.5));
  EXPECT_EQ(Decode({0x82, 'h', 'i'}).value, Value("hi"));
  EXPECT_EQ(Decode({0xCC, 0x01, 0x07}).value, Value(Bytes{7}));
  EXPECT_EQ(Decode({0x92, 0x01, 0x81, 'a'}).value, Value(dbtype::List{1, "a"}));
  // The entries arrive with b before a and still compare equal to a map built as a then b.
  EXPECT_EQ(Decode({0xA2, 0x81, 'b', 0x02, 0x81, 'a', 0x01}).value,
            Value(dbtype::Map{{"a", 1}, {"b", 2}}));
  // A repeated key keeps the last value.
  EXPECT_EQ(Decode({0xA2, 0x81, 'a', 0x01, 0x81, 'a', 0x02}).value, Value(dbtype::Map{{"a", 2}}));
}

// Entries arrive in any order: sorted runs are appended, the rest are placed by key, and a repeated
// key keeps its last value wherever it arrives.
TEST(ValueReaderTest, MapEntriesInAnyOrder) {
  using Entries = std::vector<std::pair<std::string, Value>>;
  const Value list = dbtype::List{1, "x"};
  const struct {
    const char* name;
    Entries in;
    dbtype::Map want;
  } cases[] = {
      {"sorted", {{"a", 1}, {"b", list}, {"c", "s"}}, {{"a", 1}, {"b", list}, {"c", "s"}}},
      {"descending", {{"c", 3}, {"b", list}, {"a", 1}}, {{"a", 1}, {"b", list}, {"c", 3}}},
      {"greater after a smaller one",
       {{"b", 2}, {"a", 1}, {"c", 3}},
       {{"a", 1}, {"b", 2}, {"c", 3}}},
      {"repeat of an earlier key", {{"a", 1}, {"b", 2}, {"a", list}}, {{"a", list}, {"b", 2}}},
      {"repeat after a smaller key", {{"b", 1}, {"a", 2}, {"b", 3}}, {{"a", 2}, {"b", 3}}},
      {"empty key first and repeated", {{"", 1}, {"a", 2}, {"", 3}}, {{"", 3}, {"a", 2}}},
      {"prefix keys", {{"ab", 1}, {"a", 2}, {"abc", 3}}, {{"a", 2}, {"ab", 1}, {"abc", 3}}},
  };
  for (const auto& c : cases) {
    Packer p;
    p.Begin({});
    // Keys are packed directly with Packer::String so the test can send unsorted and repeated
    // keys, which WriteMap on a built Map could not produce; only the values go through the
    // writer.
    ValueWriter w(p, {}, true, nullptr);
    // The header counts every entry sent, repeats included, so the reader sees the full sequence.
    p.MapHeader(static_cast<int64_t>(c.in.size()));
    for (const auto& [k, v] : c.in) {
      p.String(k);
      w.Write(v);
    }
    const Read r = Decode(p.End().buf);
    EXPECT_EQ(r.unpack_err, "") << c.name;
    EXPECT_EQ(r.value, Value(c.want)) << c.name;
  }
}

TEST(ValueReaderTest, MalformedInputFailsWithoutReadingOutside) {
  struct Case {
    const char* name;
    Bytes in;
    std::string unpack_err;
    std::string value_err;
  };
  // Each case sets which channel must report: a bad marker or struct tag is a value error and
  // leaves the message readable, while a size the message cannot hold, a non-string key or a
  // truncated string fails the message itself.
  const Case cases[] = {
      {"undefined marker", {0xC4}, "", "Received unknown packstream value type: 0"},
      {"truncated list",
       {0x93, 0x01},
       "Declared size 3 is larger than the 1 bytes left in the message",
       ""},
      {"huge list",
       {0xD6, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
       "Declared size 4294967295 is larger than the 1 bytes left in the message",
       ""},
      {"huge map",
       {0xDA, 0x00, 0x00, 0x00, 0x02, 0x81, 'a', 0x01},
       "Declared size 2 is larger than the 3 bytes left in the message",
       ""},
      {"integer key", {0xA1, 0x01, 0x01}, "Map key of packstream value type 1 is not a string", ""},
      {"truncated string in list", {0x91, 0x85, 'a'}, "IO error", ""},
      {"unknown struct", {0xB1, 0x01, 0x01}, "", "Received unknown struct tag: 1"},
  };
  for (const Case& c : cases) {
    Read r = Decode(c.in);
    EXPECT_EQ(r.unpack_err, c.unpack_err) << c.name;
    EXPECT_EQ(r.value_err, c.value_err) << c.name;
  }
}

TEST(ValueReaderTest, NestingDepthIsLimited) {
  // Wraps a single integer in the given number of one-element lists, so levels equals the nesting
  // depth.
  auto nested = [](int levels) {
    Bytes in(levels, 0x91);
    in.push_back(0x01);
    return in;
  };
  // Exactly kMaxDepth levels still decodes; one more fails the message.
  EXPECT_EQ(Decode(nested(kMaxDepth)).unpack_err, "");
  EXPECT_EQ(Decode(nested(kMaxDepth + 1)).unpack_err,
            "Values are nested more than 1000 levels deep");
  Bytes maps;
  // The loop runs kMaxDepth + 1 times, so the maps go one level past the limit, like the lists
  // above.
  for (int i = 0; i <= kMaxDepth; ++i) maps.insert(maps.end(), {0xA1, 0x81, 'k'});
  maps.push_back(0x01);
  EXPECT_EQ(Decode(maps).unpack_err, "Values are nested more than 1000 levels deep");
  // Paths nest through their node lists and properties; the limit counts those levels too.
  const Bytes prefix = {0xB3, 0x50, 0x91, 0xB4, 0x4E, 0x00, 0x90, 0xA1, 0x81, 'k'};
  // Closes each level from the inside out: the node's element id, then the path's empty
  // relationship list and empty index list.
  const Bytes suffix = {0x81, 'e', 0x90, 0x90};
  Bytes paths;
  // 300 repetitions reach more than 1000 levels only when the node list, the node and its map each
  // count as a level along with the path.
  for (int i = 0; i < 300; ++i) paths.insert(paths.end(), prefix.begin(), prefix.end());
  paths.push_back(0x01);
  for (int i = 0; i < 300; ++i) paths.insert(paths.end(), suffix.begin(), suffix.end());
  EXPECT_EQ(Decode(paths).unpack_err, "Values are nested more than 1000 levels deep");
}

TEST(ValueReaderTest, UnknownStructIsSkippedAndTheRestStaysReadable) {
  Unpacker u;
  // A two-element list whose first element is a struct with the unknown tag 1 and two fields; the
  // 7 after it is read correctly only if both fields are skipped.
  const Bytes in = {0x92, 0xB2, 0x01, 0x81, 'a', 0x02, 0x07};
  u.Reset(in);
  base::Error err;
  ValueReader r(u, kBolt5, &err);
  // The unknown struct becomes null in its slot, and the list still has both elements.
  EXPECT_EQ(r.ReadNext(), Value(dbtype::List{Value(), 7}));
  EXPECT_EQ(err.Message(), "Received unknown struct tag: 1");
  EXPECT_FALSE(u.Err());
}

TEST(ValueReaderTest, NodesByVersion) {
  // Three fields (id, labels, properties): the layout without element ids.
  const Bytes v4 = {0xB3, 0x4E, 0x07, 0x91, 0x81, 'L', 0xA0};
  Read r4 = Decode(v4, kBolt4);
  ASSERT_EQ(r4.value_err, "");
  const dbtype::Node* n = r4.value.Get<dbtype::Node>();
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->Id, 7);
  // Without an element id on the wire, the element id is the decimal text of the id.
  EXPECT_EQ(n->ElementId, "7");
  EXPECT_EQ(n->Labels, std::vector<std::string>{"L"});
  // The same bytes under major 5 fail, because that layout has a fourth field for the element id.
  EXPECT_EQ(Decode(v4, kBolt5).value_err, "Invalid length of struct, expected 4 but was 3");

  const Bytes v5 = {0xB4, 0x4E, 0x07, 0x90, 0xA1, 0x81, 'p', 0x01, 0x83, '4', ':', 'x'};
  Read r5 = Decode(v5, kBolt5);
  ASSERT_EQ(r5.value_err, "");
  EXPECT_EQ(r5.value.Get<dbtype::Node>()->ElementId, "4:x");
  EXPECT_EQ(r5.value.Get<dbtype::Node>()->Props, (dbtype::Map{{"p", 1}}));
}

TEST(ValueReaderTest, RelationshipsByVersion) {
  // Five fields: id, start id, end id, type and properties; each element id is rebuilt from its
  // id.
  Read r4 = Decode({0xB5, 0x52, 0x01, 0x02, 0x03, 0x81, 'T', 0xA0}, kBolt4);
  ASSERT_EQ(r4.value_err, "");
  const dbtype::Relationship* r = r4.value.Get<dbtype::Relationship>();
  EXPECT_EQ(r->ElementId, "1");
  EXPECT_EQ(r->StartElementId, "2");
  EXPECT_EQ(r->EndElementId, "3");
  EXPECT_EQ(r->Type, "T");
  // Eight fields: the three element ids follow the properties in the order relationship, start,
  // end.
  Read r5 = Decode({0xB8, 0x52, 0x01, 0x02, 0x03, 0x81, 'T', 0xA0, 0x81, 'a', 0x81, 'b', 0x81, 'c'},
                   kBolt5);
  ASSERT_EQ(r5.value_err, "");
  EXPECT_EQ(r5.value.Get<dbtype::Relationship>()->StartElementId, "b");
  EXPECT_EQ(Decode({0xB5, 0x52, 1, 2, 3, 0x81, 'T', 0xA0}, kBolt5).value_err,
            "Invalid length of struct, expected 8 but was 5");
  // An unbound relationship has three fields and, under major 4, takes its element id from its id
  // as well.
  Read u4 = Decode({0xB3, 0x72, 0x09, 0x81, 'T', 0xA0}, kBolt4);
  ASSERT_EQ(u4.value_err, "");
  EXPECT_EQ(*u4.value.Get<dbtype::RelNode>(), (dbtype::RelNode{9, "9", "T", {}}));
}

// Packs a path structure of v4 nodes 1..node_count, one unbound relationship 9 and the indices.
Bytes PathBytes(int node_count, std::vector<int> indices) {
  // The counts use the tiny list marker 0x90 + n, so node_count and the number of indices must
  // stay below 16.
  Bytes b = {0xB3, 0x50, static_cast<uint8_t>(0x90 + node_count)};
  for (int i = 1; i <= node_count; ++i)
    b.insert(b.end(), {0xB3, 0x4E, static_cast<uint8_t>(i), 0x90, 0xA0});
  b.insert(b.end(), {0x91, 0xB3, 0x72, 0x09, 0x81, 'T', 0xA0});
  b.push_back(static_cast<uint8_t>(0x90 + indices.size()));
  // Tiny integers span -16 to 127, and the cast maps a negative index such as -1 to 0xFF, which
  // decodes as -1.
  for (int i : indices) b.push_back(static_cast<uint8_t>(i));
  return b;
}

TEST(ValueReaderTest, PathsBuildTheirRelationships) {
  // Indices are read in pairs: (1, 1) crosses relationship 1 forward from node 0 (id 1) to node 1
  // (id 2); (-1, 2) crosses the same relationship backward to node 2, so it runs from id 3 to id
  // 2.
  Read r = Decode(PathBytes(3, {1, 1, -1, 2}), kBolt4);
  ASSERT_EQ(r.value_err, "");
  const dbtype::Path* p = r.value.Get<dbtype::Path>();
  ASSERT_EQ(p->Nodes.size(), 3u);
  ASSERT_EQ(p->Relationships.size(), 2u);
  EXPECT_EQ(p->Relationships[0].StartId, 1);
  EXPECT_EQ(p->Relationships[0].EndId, 2);
  EXPECT_EQ(p->Relationships[1].StartId, 3);
  EXPECT_EQ(p->Relationships[1].EndId, 2);
  // Both pairs use the single unbound relationship, so each built relationship keeps its id 9 and
  // type T.
  EXPECT_EQ(p->Relationships[1].Id, 9);
  EXPECT_EQ(p->Relationships[1].Type, "T");
  // The end element id comes from the node's id, since these major 4 nodes carry no element id.
  EXPECT_EQ(p->Relationships[1].EndElementId, "2");

  // A path with no indices keeps its nodes and has no relationships.
  Read alone = Decode(PathBytes(2, {}), kBolt4);
  ASSERT_EQ(alone.value_err, "");
  EXPECT_EQ(alone.value.Get<dbtype::Path>()->Nodes.size(), 2u);
  EXPECT_TRUE(alone.value.Get<dbtype::Path>()->Relationships.empty());
}

TEST(ValueReaderTest, PathsThatDoNotFitAreRefused) {
  struct Case {
    int nodes;
    std::vector<int> indices;
    std::string err;
  };
  // Relationship indices are signed and count from 1 into the single unbound relationship, so 0, 2
  // and -2 all fall outside; node indices count from 0 into the node list, so 3 and -1 are refused
  // for three nodes.
  const Case cases[] = {
      {3, {1}, "there should be an even number of indices, found 1"},
      {3, {0, 1}, "relationship index 0 is out of range"},
      {3, {2, 1}, "relationship index 2 is out of range"},
      {3, {-2, 1}, "relationship index -2 is out of range"},
      {3, {1, 3}, "node index 3 is out of range"},
      {3, {1, -1}, "node index -1 is out of range"},
      {0, {1, 0}, "path with relationships has no nodes"},
  };
  for (const Case& c : cases) {
    Read r = Decode(PathBytes(c.nodes, c.indices), kBolt4);
    EXPECT_EQ(r.value_err, c.err);
    // A refused path does not appear as a partly built path; it stands as null.
    EXPECT_TRUE(r.value.is_null());
  }
  // A node list element that is not a node.
  EXPECT_EQ(Decode({0xB3, 0x50, 0x91, 0x01, 0x90, 0x90}).value_err,
            "value could not be cast to Node");
  // An integer in the relationship list is refused the same way.
  EXPECT_EQ(Decode({0xB3, 0x50, 0x90, 0x91, 0x01, 0x90}).value_err,
            "value could be not cast to *relNode");
}

TEST(ValueReaderTest, SpatialAndDuration) {
  Read p =
      Decode({0xB3, 0x58, 0xCB, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x10, 0xE6, 0xC1, 0x3F, 0xF0, 0,
              0,    0,    0,    0,    0,    0xC1, 0x40, 0,    0,    0,    0,    0,    0,    0});
  ASSERT_EQ(p.value_err, "");
  EXPECT_EQ(*p.value.Get<dbtype::Point2D>(), (dbtype::Point2D{1.0, 2.0, 4326}));
  Read d = Decode({0xB4, 0x45, 0x01, 0x02, 0x03, 0x04});
  EXPECT_EQ(*d.value.Get<dbtype::Duration>(), (dbtype::Duration{1, 2, 3, 4}));
  // A field of the wrong kind is reported rather than read as something else.
  EXPECT_EQ(Decode({0xB3, 0x58, 0x81, 'a', 0x01, 0x01}).value_err, "expected an integer field");
}

TEST(ValueReaderTest, Temporal) {
  Read date = Decode({0xB1, 0x44, 0xFF});
  // Day -1 counts back from 1970-01-01.
  EXPECT_EQ(date.value.Get<dbtype::Date>()->String(), "1969-12-31");

  // Time carries the nanoseconds of the day and an offset in seconds; 3600 becomes a fixed zone
  // named Offset.
  Read time = Decode({0xB2, 0x54, 0x00, 0xC9, 0x0E, 0x10});
  const dbtype::DateTime& tt = time.value.Get<dbtype::Time>()->GetTime();
  EXPECT_EQ(tt.Offset(), 3600);
  EXPECT_EQ(tt.zone().name(), "Offset");
  EXPECT_EQ(tt.WallClockNanosOfDay(), 0);

  Read local = Decode({0xB1, 0x74, 0xCB, 0x00, 0x00, 0x03, 0x46, 0x30, 0xB8, 0xA0, 0x00});
  EXPECT_EQ(local.value.Get<dbtype::LocalTime>()->GetTime().WallClockNanosOfDay(), 3600000000000);

  // The UTC form keeps the instant in its seconds, so unix_seconds is 0 while the wall clock at
  // offset 3600 reads hour 1.
  Read utc = Decode({0xB3, 0x49, 0x00, 0x00, 0xC9, 0x0E, 0x10}, kBolt5);
  const dbtype::DateTime* u = utc.value.Get<dbtype::DateTime>();
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->unix_seconds(), 0);
  EXPECT_EQ(u->Offset(), 3600);
  EXPECT_EQ(u->Civil().hour, 1);

  // The legacy form carries wall-clock seconds: 3600 local seconds at offset 3600 give the same
  // instant as the UTC form above, so both values compare equal.
  Read legacy = Decode({0xB3, 0x46, 0xC9, 0x0E, 0x10, 0x00, 0xC9, 0x0E, 0x10}, kBolt4);
  ASSERT_NE(legacy.value.Get<dbtype::DateTime>(), nullptr);
  EXPECT_EQ(*legacy.value.Get<dbtype::DateTime>(), *u);

  Read named = Decode({0xB3, 0x69, 0x00, 0x00, 0x8D, 'E', 'u', 'r', 'o', 'p', 'e', '/', 'B', 'e',
                       'r', 'l', 'i', 'n'});
  ASSERT_EQ(named.value_err, "");
  EXPECT_EQ(named.value.Get<dbtype::DateTime>()->zone().name(), "Europe/Berlin");
  EXPECT_EQ(named.value.Get<dbtype::DateTime>()->Offset(), 3600);

  // Nanoseconds outside a second carry into the seconds.
  Read carry = Decode({0xB3, 0x49, 0x00, 0xCA, 0x77, 0x35, 0x94, 0x00, 0x00});
  EXPECT_EQ(carry.value.Get<dbtype::DateTime>()->unix_seconds(), 2);
}

TEST(ValueReaderTest, DateTimeFormsFollowTheUtcRule) {
  // Which form is accepted follows use_utc, not the major version: major 5 with UTC refuses F,
  // major 4 without it refuses I, and kBolt4Utc accepts I.
  EXPECT_EQ(Decode({0xB3, 0x46, 0x00, 0x00, 0x00}, kBolt5).value_err,
            "Received unknown struct tag: 70");
  EXPECT_EQ(Decode({0xB3, 0x49, 0x00, 0x00, 0x00}, kBolt4).value_err,
            "Received unknown struct tag: 73");
  EXPECT_EQ(Decode({0xB3, 0x49, 0x00, 0x00, 0x00}, kBolt4Utc).value_err, "");
}

TEST(ValueReaderTest, UnknownZoneIsAnInvalidValue) {
  const Bytes utc = {0xB3, 0x69, 0x00, 0x00, 0x84, 'N', 'o', 'n', 'e'};
  // An unknown zone name is not a value error: the record keeps an InvalidValue that names the
  // form it came from and has Err set.
  Read r = Decode(utc);
  EXPECT_EQ(r.value_err, "");
  ASSERT_NE(r.value.Get<dbtype::InvalidValue>(), nullptr);
  EXPECT_EQ(r.value.Get<dbtype::InvalidValue>()->Message, "utcDateTimeNamedZone");
  EXPECT_TRUE(r.value.Get<dbtype::InvalidValue>()->Err);
  const Bytes legacy = {0xB3, 0x66, 0x00, 0x00, 0x84, 'N', 'o', 'n', 'e'};
  EXPECT_EQ(Decode(legacy, kBolt4).value.Get<dbtype::InvalidValue>()->Message, "dateTimeNamedZone");
}

TEST(ValueReaderTest, OutOfRangeTemporalValuesAreRefused) {
  // Extreme 64-bit values in the day count, in the seconds of both UTC forms and in the time's
  // nanoseconds.
  const Bytes cases[] = {
      {0xB1, 0x44, 0xCB, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
      {0xB3, 0x49, 0xCB, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00},
      {0xB3, 0x69, 0xCB, 0x80, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x83, 'U', 'T', 'C'},
      {0xB2, 0x54, 0x00, 0xCB, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
  };
  for (const Bytes& in : cases) {
    Read r = Decode(in);
    EXPECT_THAT(r.value_err, testing::HasSubstr("out of range"));
    // Each case is both reported and left as null, so no clamped or wrapped value gets through.
    EXPECT_TRUE(r.value.is_null());
  }
}

TEST(ValueReaderTest, Vectors) {
  struct Case {
    Bytes in;
    Value want;
    std::string err;
  };
  // A vector is a two-field struct: a one-byte array holding the element marker, then a byte array
  // of big-endian elements; for example, int16 bytes 00 01 FF FE give {1, -2}.
  const Case cases[] = {
      {{0xB2, 0x56, 0xCC, 0x01, 0xC8, 0xCC, 0x02, 0xFF, 0x01}, dbtype::Vector<int8_t>{{-1, 1}}, ""},
      {{0xB2, 0x56, 0xCC, 0x01, 0xC9, 0xCC, 0x04, 0x00, 0x01, 0xFF, 0xFE},
       dbtype::Vector<int16_t>{{1, -2}},
       ""},
      {{0xB2, 0x56, 0xCC, 0x01, 0xC6, 0xCC, 0x04, 0x3F, 0x80, 0, 0},
       dbtype::Vector<float>{{1.0f}},
       ""},
      {{0xB2, 0x56, 0xCC, 0x01, 0xC1, 0xCC, 0x00}, dbtype::Vector<double>{}, ""},
      {{0xB2, 0x56, 0xCC, 0x01, 0xCA, 0xCC, 0x04, 0xFF, 0xFF, 0xFF, 0xFE},
       dbtype::Vector<int32_t>{{-2}},
       ""},
      {{0xB2, 0x56, 0xCC, 0x01, 0xCB, 0xCC, 0x08, 0, 0, 0, 0, 0, 0, 0, 5},
       dbtype::Vector<int64_t>{{5}},
       ""},
      {{0xB2, 0x56, 0xCC, 0x01, 0xC9, 0xCC, 0x03, 1, 2, 3},
       Value(),
       "Vector values must be multiple of 2 bytes for int16"},
      {{0xB2, 0x56, 0xCC, 0x01, 0xC1, 0xCC, 0x04, 1, 2, 3, 4},
       Value(),
       "Vector values must be multiple of 8 bytes for float64"},
      {{0xB2, 0x56, 0xCC, 0x01, 0xC6, 0xCC, 0x02, 1, 2},
       Value(),
       "Vector values must be multiple of 4 bytes for float32"},
      {{0xB2, 0x56, 0xCC, 0x01, 0xCA, 0xCC, 0x02, 1, 2},
       Value(),
       "Vector values must be multiple of 4 bytes for int32"},
      {{0xB2, 0x56, 0xCC, 0x01, 0xCB, 0xCC, 0x02, 1, 2},
       Value(),
       "Vector values must be multiple of 8 bytes for int64"},
      {{0xB2, 0x56, 0xCC, 0x01, 0xC0, 0xCC, 0x00}, Value(), "Unknown vector type marker: 192"},
      {{0xB2, 0x56, 0x01, 0xCC, 0x00}, Value(), "Expected byte array for vector type marker"},
      {{0xB2, 0x56, 0xCC, 0x02, 0xC8, 0xC8, 0xCC, 0x00},
       Value(),
       "Vector type marker must be exactly 1 byte"},
      {{0xB2, 0x56, 0xCC, 0x01, 0xC8, 0x90}, Value(), "Expected byte array for vector values"},
      {{0xB1, 0x56, 0xCC, 0x01, 0xC8}, Value(), "Invalid length of struct, expected 2 but was 1"},
  };
  for (const Case& c : cases) {
    Read r = Decode(c.in);
    EXPECT_EQ(r.value_err, c.err);
    EXPECT_EQ(r.value, c.want) << c.err;
  }
}

TEST(ValueReaderTest, UnsupportedType) {
  // Four fields: the type name, the minimum protocol's major and minor, and a map whose optional
  // message entry becomes Message.
  Read r = Decode({0xB4, 0x3F, 0x83, 'F', 'o', 'o', 0x06, 0x00, 0xA1, 0x87,
                   'm',  'e',  's',  's', 'a', 'g', 'e',  0x82, 'h',  'i'});
  ASSERT_EQ(r.value_err, "");
  const dbtype::UnsupportedType* t = r.value.Get<dbtype::UnsupportedType>();
  EXPECT_EQ(t->Name, "Foo");
  EXPECT_EQ(t->MinimumProtocolVersion, (dbtype::ProtocolVersion{6, 0}));
  EXPECT_EQ(t->Message, "hi");
  // An empty map leaves Message unset instead of setting it to an empty string.
  Read none = Decode({0xB4, 0x3F, 0x83, 'F', 'o', 'o', 0x06, 0x00, 0xA0});
  EXPECT_FALSE(none.value.Get<dbtype::UnsupportedType>()->Message.has_value());
}

TEST(ValueWriterTest, Structures) {
  using dbtype::DateTime;
  using dbtype::Zone;
  struct Case {
    const char* name;
    Value v;
    ValueRules rules;
    Bytes want;
  };
  const Case cases[] = {
      {"point2d", dbtype::Point2D{1.0, 2.0, 7}, kBolt5, {0xB3, 0x58, 0x07, 0xC1, 0x3F, 0xF0, 0,
                                                         0,    0,    0,    0,    0,    0xC1, 0x40,
                                                         0,    0,    0,    0,    0,    0,    0}},
      {"point3d", dbtype::Point3D{0, 0, 0, 9}, kBolt5, {0xB4, 0x59, 0x09, 0xC1, 0, 0, 0, 0, 0, 0,
                                                        0,    0,    0xC1, 0,    0, 0, 0, 0, 0, 0,
                                                        0,    0xC1, 0,    0,    0, 0, 0, 0, 0, 0}},
      {"date before 1970", dbtype::Date::FromEpochDays(-1), kBolt5, {0xB1, 0x44, 0xFF}},
      // 1969-12-31T12:00 UTC: floor division keeps it on its own day.
      {"date with a time of day before 1970",
       dbtype::Date(DateTime(-43200, 0)),
       kBolt5,
       {0xB1, 0x44, 0xFF}},
      {"date in a zone",
       dbtype::Date(DateTime(-3600, 0, Zone::Fixed(7200))),
       kBolt5,
       {0xB1, 0x44, 0x00}},
      {"time", dbtype::Time::FromNanosOfDay(1, 3600), kBolt5, {0xB2, 0x54, 0x01, 0xC9, 0x0E, 0x10}},
      {"local time",
       dbtype::LocalTime(DateTime(3601, 5)),
       kBolt5,
       {0xB1, 0x74, 0xCB, 0x00, 0x00, 0x03, 0x46, 0x6C, 0x53, 0x6A, 0x05}},
      {"local date-time", dbtype::LocalDateTime(DateTime(-1, 7)), kBolt5, {0xB2, 0x64, 0xFF, 0x07}},
      {"duration", dbtype::Duration{1, -2, 3, 4}, kBolt5, {0xB4, 0x45, 0x01, 0xFE, 0x03, 0x04}},
      {"offset date-time, utc form",
       DateTime(0, 5, Zone::Fixed(3600)),
       kBolt5,
       {0xB3, 0x49, 0x00, 0x05, 0xC9, 0x0E, 0x10}},
      {"offset date-time, legacy form",
       DateTime(0, 5, Zone::Fixed(3600)),
       kBolt4,
       {0xB3, 0x46, 0xC9, 0x0E, 0x10, 0x05, 0xC9, 0x0E, 0x10}},
      {"date-time without zone",
       DateTime(1, 0),
       kBolt5,
       {0xB3, 0x69, 0x01, 0x00, 0x83, 'U', 'T', 'C'}},
      {"date-time without zone, legacy",
       DateTime(1, 0),
       kBolt4,
       {0xB3, 0x66, 0x01, 0x00, 0x83, 'U', 'T', 'C'}},
      {"fixed zone of another name",
       DateTime(0, 0, Zone::Fixed(60, "X")),
       kBolt5,
       {0xB3, 0x69, 0x00, 0x00, 0x81, 'X'}},
      {"vector",
       dbtype::Vector<int8_t>{{1, -1}},
       kBolt5,
       {0xB2, 0x56, 0xCC, 0x01, 0xC8, 0xCC, 0x02, 0x01, 0xFF}},
      {"node v5",
       dbtype::Node{7, "e", {"L"}, {}},
       kBolt5,
       {0xB4, 0x4E, 0x07, 0x91, 0x81, 'L', 0xA0, 0x81, 'e'}},
      {"node v4", dbtype::Node{7, "e", {}, {}}, kBolt4, {0xB3, 0x4E, 0x07, 0x90, 0xA0}},
      {"relationship v4",
       dbtype::Relationship{1, "", 2, "", 3, "", "T", {}},
       kBolt4,
       {0xB5, 0x52, 0x01, 0x02, 0x03, 0x81, 'T', 0xA0}},
      {"relationship v5",
       dbtype::Relationship{1, "a", 2, "b", 3, "c", "T", {}},
       kBolt5,
       {0xB8, 0x52, 0x01, 0x02, 0x03, 0x81, 'T', 0xA0, 0x81, 'a', 0x81, 'b', 0x81, 'c'}},
      {"unbound relationship v4",
       dbtype::RelNode{9, "9", "T", {}},
       kBolt4,
       {0xB3, 0x72, 0x09, 0x81, 'T', 0xA0}},
      {"map and list",
       dbtype::Map{{"a", dbtype::List{Value(), true}}},
       kBolt5,
       {0xA1, 0x81, 'a', 0x92, 0xC0, 0xC3}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Encode(c.v, c.rules), c.want) << c.name;
  }
}

TEST(ValueWriterTest, NamedZoneGoesByName) {
  auto berlin = dbtype::Zone::Named("Europe/Berlin");
  ASSERT_TRUE(berlin.ok());
  dbtype::DateTime t(0, 0, *berlin);
  EXPECT_EQ(Encode(t, kBolt5), (Bytes{0xB3, 0x69, 0x00, 0x00, 0x8D, 'E', 'u', 'r', 'o', 'p', 'e',
                                      '/', 'B', 'e', 'r', 'l', 'i', 'n'}));
  // The legacy form sends the wall clock: one hour ahead of UTC in winter.
  EXPECT_EQ(Encode(t, kBolt4)[2], 0xC9);
  EXPECT_EQ(Encode(t, kBolt4)[3], 0x0E);
}

TEST(ValueWriterTest, GraphValuesAreRefusedOnTheClientSide) {
  std::vector<Value::Kind> refused;
  // The writer runs with allow_graph false, as on the client side.
  Bytes out = Encode(dbtype::List{dbtype::Node{}, 1, dbtype::Path{}, dbtype::InvalidValue{}},
                     kBolt5, false, &refused);
  EXPECT_EQ(out, (Bytes{0x94, 0x01}));
  // Each refused value, including the InvalidValue placeholder, is reported in list order, and the
  // integer between them is still written.
  EXPECT_THAT(refused, testing::ElementsAre(Value::Kind::kNode, Value::Kind::kPath,
                                            Value::Kind::kInvalidValue));
}

TEST(ValueRoundTripTest, EveryKindSurvives) {
  dbtype::Node a{1, "a", {"A"}, {{"k", "v"}}};
  dbtype::Node b{2, "b", {}, {}};
  // The path repeats node a and carries two relationships between the same pair of nodes.
  dbtype::Path path{{a, b, a},
                    {dbtype::Relationship{5, "r5", 1, "a", 2, "b", "T", {}},
                     dbtype::Relationship{6, "r6", 1, "a", 2, "b", "U", {}}}};
  const Value values[] = {
      Value(),
      true,
      -17,
      1.5,
      "text",
      Bytes{1, 2},
      dbtype::List{1, "x"},
      dbtype::Map{{"k", dbtype::Map{{"n", 1}}}},
      a,
      path,
      dbtype::Relationship{5, "r5", 1, "a", 2, "b", "T", {{"w", 2.5}}},
      dbtype::Point2D{1, 2, 4326},
      dbtype::Point3D{1, 2, 3, 4979},
      dbtype::Date::FromEpochDays(-400),
      dbtype::Duration{1, 2, 3, 4},
      dbtype::DateTime(12345, 678, dbtype::Zone::Fixed(-3600)),
      dbtype::Vector<double>{{1.0, -2.0}},
      dbtype::Vector<int64_t>{{INT64_MIN}},
  };
  for (const Value& v : values) {
    // Major 5 is used because its layouts carry element ids; under major 4 they would be rebuilt
    // from the ids and would not compare equal.
    Read r = Decode(Encode(v, kBolt5), kBolt5);
    EXPECT_EQ(r.value_err, "");
    EXPECT_EQ(r.unpack_err, "");
    EXPECT_EQ(r.value, v) << dbtype::KindName(v.kind());
  }
}

}  // namespace
}  // namespace orvane::packstream
