/*
 * Checks decoding against encoding and the store formats. Structs are encoded with toProtoDocument
 * and decoded back. Tables of cases pin the exact numeric and type error messages, and further
 * cases cover null handling, list and array sizing, map merging, field-name matching, generic
 * slots, document paths, valueAtPath and snapshots. Every case resolves references through a
 * client on an in-memory back end for store "s1".
 */
#include "libs/docstore/decode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "libs/docstore/codec.h"
#include "libs/docstore/docstoredata/status.h"
#include "libs/docstore/docstoretest/memory_backend.h"
#include "libs/docstore/snapshot.h"

namespace docstore {
namespace {

namespace dd = docstoredata;
using fields::Any;
using fields::TypeOf;

// Stored under the tag names "n" and "s"; s is left out when empty.
struct Inner {
  int n = 0;
  std::string s;
  friend bool operator==(const Inner&, const Inner&) = default;
};
BOOST_DESCRIBE_STRUCT(Inner, (), (n, s))
KIV_FIELD_TAGS(Inner, R"(docstore:"n")", R"(docstore:"s,omitempty")")

struct Common {
  std::string kind;
  friend bool operator==(const Common&, const Common&) = default;
};
BOOST_DESCRIBE_STRUCT(Common, (), (kind))

// One field of every kind the codec stores.
struct Everything : Common {
  bool b = false;
  int8_t i8 = 0;
  int16_t i16 = 0;
  int32_t i32 = 0;
  int64_t i64 = 0;
  uint8_t u8 = 0;
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  float f32 = 0;
  double f64 = 0;
  std::string text;
  dd::Bytes bytes;
  std::optional<dd::Bytes> maybe_bytes;
  dd::Timestamp at{};
  std::vector<int> list;
  std::optional<std::vector<std::string>> maybe_list;
  std::map<std::string, int64_t> map;
  std::optional<std::map<std::string, Inner>> maybe_map;
  std::array<int, 3> arr{};
  Inner inner;
  std::optional<Inner> maybe_inner;
  std::optional<int> maybe_int;
  std::string omitted;
  int zero = 0;
  dd::Timestamp stamp{};
  friend bool operator==(const Everything&, const Everything&) = default;
};
// The tags line up by position with the 25 own fields listed here. b and text take explicit names;
// omitted and zero are dropped when empty or zero, and stamp is written as a server timestamp
// instead of a field.
BOOST_DESCRIBE_STRUCT(Everything, (Common),
                      (b, i8, i16, i32, i64, u8, u16, u32, f32, f64, text, bytes, maybe_bytes, at,
                       list, maybe_list, map, maybe_map, arr, inner, maybe_inner, maybe_int,
                       omitted, zero, stamp))
KIV_FIELD_TAGS(Everything, R"(docstore:"b")", "", "", "", "", "", "", "", "", "",
               R"(docstore:"text")", "", "", "", "", "", "", "", "", "", "", "",
               R"(docstore:"omitted,omitempty")", R"(docstore:"zero,omitzero")",
               R"(docstore:"stamp,serverTimestamp")")

struct Outer {
  Inner inner;
};
BOOST_DESCRIBE_STRUCT(Outer, (), (inner))

struct Targets {
  // Every field starts non-zero or non-empty, so the null test can tell a kept value from a
  // cleared one.
  int i = 5;
  std::string s = "keep";
  bool b = true;
  Inner rec{1, "x"};
  std::shared_ptr<Inner> ptr = std::make_shared<Inner>();
  std::vector<int> list{1, 2};
  std::optional<std::vector<int>> maybe_list = std::vector<int>{1};
  std::map<std::string, int> map{{"a", 1}};
  Any any = 3;
  dd::Bytes bytes{1};
};
BOOST_DESCRIBE_STRUCT(Targets, (), (i, s, b, rec, ptr, list, maybe_list, map, any, bytes))

struct EmbedsPtr {
  // The embed tag promotes Inner's fields, so the stored keys "n" and "s" at the top level reach
  // base.
  std::shared_ptr<Inner> base;
  int own = 0;
};
BOOST_DESCRIBE_STRUCT(EmbedsPtr, (), (base, own))
KIV_FIELD_TAGS(EmbedsPtr, R"(embed:"")", "")

struct Title {
  std::string title;
};
BOOST_DESCRIBE_STRUCT(Title, (), (title))

// The fields as the back end hands them back: it stores unsigned numbers as integers.
dd::ValueMap AsStored(const dd::ValueMap& fields) {
  // Converts unsigned values to integers, recursing into maps but not arrays. The decoder rejects
  // unsigned values, and u32's 4294967295 fits int64.
  dd::ValueMap out;
  for (const auto& [k, v] : fields) {
    if (auto* u = std::get_if<uint64_t>(&v->Value)) {
      out[k] = dd::NewIntegerValue(static_cast<int64_t>(*u));
    } else if (auto m = dd::GetMapValue(v)) {
      out[k] = dd::NewMapValue(AsStored(m->Fields));
    } else {
      out[k] = v;
    }
  }
  return out;
}

class DecodeTest : public ::testing::Test {
 protected:
  DecodeTest() : client_(std::make_shared<docstoretest::MemoryBackend>("s1")) {}

  template <typename T>
  base::Error Decode(T* target, const std::shared_ptr<dd::Value>& v) {
    return setFromDataValue(target, *v, client_);
  }

  Client client_;
};

// Uses extreme values (1<<62, 255, 65535, the uint32 maximum, non-ASCII text, bytes 0 and 255) so
// narrowing or sign mistakes show up.
TEST_F(DecodeTest, RoundTripEveryKind) {
  Everything in;
  in.kind = "k";
  in.b = true;
  in.i8 = -8;
  in.i16 = -16;
  in.i32 = -32;
  in.i64 = int64_t{1} << 62;
  in.u8 = 255;
  in.u16 = 65535;
  in.u32 = 4294967295u;
  in.f32 = 0.5f;
  in.f64 = -1.25;
  in.text = "t\xC3\xA9";
  in.bytes = {0, 255};
  in.maybe_bytes = dd::Bytes{7};
  in.at = dd::Timestamp(std::chrono::nanoseconds(1234567890123));
  in.list = {3, 1};
  in.maybe_list = std::vector<std::string>{"x"};
  in.map = {{"a", 1}, {"b", 2}};
  in.maybe_map = std::map<std::string, Inner>{{"i", Inner{1, "s"}}};
  in.arr = {1, 2, 3};
  in.inner = {7, "seven"};
  in.maybe_inner = Inner{8, ""};
  in.maybe_int = 9;

  // The three tagged fields must be absent from the stored fields, and stamp must appear as the
  // one transform.
  auto doc = toProtoDocument(in);
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  EXPECT_EQ(doc->doc->Fields.count("omitted"), 0u);
  EXPECT_EQ(doc->doc->Fields.count("zero"), 0u);
  EXPECT_EQ(doc->doc->Fields.count("stamp"), 0u);
  EXPECT_EQ(doc->transforms.size(), 1u);
  EXPECT_EQ(dd::GetBytesValue(doc->doc->Fields["maybe_bytes"]), dd::Bytes{7});

  Everything out;
  // Decodes the whole stored field map as the record, so out must match in field by field.
  base::Error err = Decode(&out, dd::NewMapValue(AsStored(doc->doc->Fields)));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(out, in);

  // Absent nullable values come back absent; an empty present list also decodes to absent when
  // the target holds none, as the stored form cannot tell them apart.
  Everything sparse;
  sparse.maybe_list = std::vector<std::string>();
  auto sparse_doc = toProtoDocument(sparse);
  ASSERT_TRUE(sparse_doc.ok());
  EXPECT_EQ(dd::GetArrayValue(sparse_doc->doc->Fields["maybe_list"])->Values.size(), 0u);
  EXPECT_EQ(sparse_doc->doc->Fields["maybe_map"], nullValue());
  EXPECT_EQ(sparse_doc->doc->Fields["maybe_bytes"], nullValue());
  Everything back;
  ASSERT_FALSE(Decode(&back, dd::NewMapValue(AsStored(sparse_doc->doc->Fields))));
  EXPECT_FALSE(back.maybe_list.has_value());
  EXPECT_FALSE(back.maybe_map.has_value());
  EXPECT_FALSE(back.maybe_inner.has_value());
}

// Expects scalars and the record to keep their values, while the pointer, lists, optional, map,
// generic slot and bytes come back empty.
TEST_F(DecodeTest, NullLeavesValuesAndClearsNullables) {
  Targets t;
  dd::ValueMap all;
  for (const char* k : {"i", "s", "b", "rec", "ptr", "list", "maybe_list", "map", "any", "bytes"}) {
    all[k] = nullValue();
  }
  ASSERT_FALSE(Decode(&t, dd::NewMapValue(all)));
  EXPECT_EQ(t.i, 5);
  EXPECT_EQ(t.s, "keep");
  EXPECT_TRUE(t.b);
  EXPECT_EQ(t.rec, (Inner{1, "x"}));
  EXPECT_EQ(t.ptr, nullptr);
  EXPECT_TRUE(t.list.empty());
  EXPECT_FALSE(t.maybe_list.has_value());
  EXPECT_TRUE(t.map.empty());
  EXPECT_FALSE(t.any.has_value());
  EXPECT_TRUE(t.bytes.empty());
}

// Turns an outcome into "" on success or the message otherwise, so case tables can compare plain
// strings.
template <typename T>
std::string DecodeInto(const std::shared_ptr<dd::Value>& v, T* out, const Client& c) {
  base::Error err = setFromDataValue(out, *v, c);
  return err ? err.Message() : "";
}

// Cases in order: a whole double into int8, a fraction, 1e19 beyond 2^63, NaN, 300 beyond int8,
// the int8 minimum, 2^53+1 not exact in double, 2^24+1 exact in double, 1e39 beyond float32,
// infinity allowed, -1 wrapping for uint8, doubles into uint32, targets of 64 bits refused, and
// kind mismatches.
TEST_F(DecodeTest, NumericRules) {
  struct Case {
    std::function<std::string()> run;
    std::string err;
  };
  int8_t i8 = 0;
  uint8_t u8 = 0;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  size_t natural = 0;
  int64_t i64 = 0;
  float f32 = 0;
  double f64 = 0;
  const Case cases[] = {
      {[&] { return DecodeInto(dd::NewDoubleValue(2.0), &i8, client_); }, ""},
      {[&] { return DecodeInto(dd::NewDoubleValue(2.5), &i8, client_); },
       "docstore: float 2.500000 does not fit into int8"},
      {[&] { return DecodeInto(dd::NewDoubleValue(1e19), &i64, client_); },
       "docstore: float 10000000000000000000.000000 does not fit into int64"},
      {[&] { return DecodeInto(dd::NewDoubleValue(NAN), &i64, client_); },
       "docstore: float NaN does not fit into int64"},
      {[&] { return DecodeInto(dd::NewIntegerValue(300), &i8, client_); },
       "docstore: value 300 overflows type int8"},
      {[&] { return DecodeInto(dd::NewIntegerValue(-128), &i8, client_); }, ""},
      {[&] { return DecodeInto(dd::NewIntegerValue((int64_t{1} << 53) + 1), &f64, client_); },
       "docstore: value 9007199254740993 overflows type float64"},
      {[&] { return DecodeInto(dd::NewIntegerValue((1 << 24) + 1), &f32, client_); }, ""},
      {[&] { return DecodeInto(dd::NewDoubleValue(1e39), &f32, client_); },
       "docstore: value 1e+39 overflows type float32"},
      {[&] { return DecodeInto(dd::NewDoubleValue(INFINITY), &f32, client_); }, ""},
      {[&] { return DecodeInto(dd::NewIntegerValue(-1), &u8, client_); },
       "docstore: value 18446744073709551615 overflows type uint8"},
      {[&] { return DecodeInto(dd::NewDoubleValue(7.0), &u32, client_); }, ""},
      {[&] { return DecodeInto(dd::NewDoubleValue(-1.0), &u32, client_); },
       "docstore: float -1.000000 does not fit into uint32"},
      {[&] { return DecodeInto(dd::NewIntegerValue(1), &u64, client_); },
       "docstore: cannot set type uint64"},
      {[&] { return DecodeInto(dd::NewIntegerValue(1), &natural, client_); },
       "docstore: cannot set type uint64"},
      {[&] { return DecodeInto(dd::NewStringValue("x"), &i8, client_); },
       "docstore: cannot set type int8 to string"},
      {[&] { return DecodeInto(dd::NewUnsignedValue(1), &i64, client_); },
       "docstore: cannot set type int64 to <unknown Value type>"},
      {[&] { return DecodeInto(dd::NewBooleanValue(true), &f64, client_); },
       "docstore: cannot set type float64 to bool"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.run(), c.err);
  // Only these two successful assignments are checked for their effect.
  EXPECT_EQ(u32, 7u);
  EXPECT_TRUE(std::isinf(f32));
}

// Type names appear in messages as the type system names them ("[]uint8", "time.Time", "int32").
// The function target gets the message without "to", and the last case is a stored collection
// path.
TEST_F(DecodeTest, TypeErrorsByTarget) {
  struct Case {
    std::function<std::string()> run;
    std::string err;
  };
  std::string s;
  dd::Bytes bytes;
  dd::Timestamp ts;
  DocumentRef ref;
  std::map<int, int> int_keys;
  std::function<void()> fn;
  Inner rec;
  std::vector<int> list;
  const Case cases[] = {
      {[&] { return DecodeInto(dd::NewIntegerValue(1), &s, client_); },
       "docstore: cannot set type string to int"},
      {[&] { return DecodeInto(dd::NewStringValue("x"), &bytes, client_); },
       "docstore: cannot set type []uint8 to string"},
      {[&] { return DecodeInto(dd::NewStringValue("x"), &ts, client_); },
       "docstore: cannot set type time.Time to string"},
      {[&] { return DecodeInto(dd::NewStringValue("x"), &ref, client_); },
       "docstore: cannot set type " + TypeOf<DocumentRef>()->name() + " to string"},
      {[&] { return DecodeInto(dd::NewMapValue({}), &int_keys, client_); },
       "docstore: map key type is not string"},
      {[&] { return DecodeInto(dd::NewMapValue({}), &fn, client_); },
       "docstore: cannot set type " + TypeOf<std::function<void()>>()->name()},
      {[&] { return DecodeInto(dd::NewArrayValue({}), &rec, client_); },
       "docstore: cannot set type docstore::Inner to array"},
      {[&] { return DecodeInto(dd::NewMapValue({}), &list, client_); },
       "docstore: cannot set type []int32 to map"},
      {[&] { return DecodeInto(dd::NewReferenceValue("stores/s1/apps"), &ref, client_); },
       "docstore: path \"stores/s1/apps\" refers to collection, not document"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.run(), c.err);

  // A nested failure is prefixed with each enclosing type and field.
  Outer outer;
  auto bad = dd::NewMapValue({{"inner", dd::NewMapValue({{"n", dd::NewStringValue("x")}})}});
  EXPECT_EQ(DecodeInto(bad, &outer, client_),
            "docstore::Outer.inner: docstore::Inner.n: docstore: cannot set type int32 to string");
  EXPECT_EQ(setFromDataValue(static_cast<Inner*>(nullptr), *dd::NewMapValue({}), client_).Message(),
            "docstore: nil or not a pointer");
}

// Checks list sizing, array sizing and map merging.
TEST_F(DecodeTest, ListsArraysAndMaps) {
  std::vector<int> five = {9, 9, 9, 9, 9};
  const int* storage = five.data();
  auto three =
      dd::NewArrayValue({dd::NewIntegerValue(1), dd::NewIntegerValue(2), dd::NewIntegerValue(3)});
  ASSERT_EQ(DecodeInto(three, &five, client_), "");
  EXPECT_EQ(five, (std::vector<int>{1, 2, 3}));
  // Shrinking from five elements to three keeps the same buffer.
  EXPECT_EQ(five.data(), storage);
  std::vector<int> two = {9, 9};
  ASSERT_EQ(DecodeInto(three, &two, client_), "");
  EXPECT_EQ(two, (std::vector<int>{1, 2, 3}));

  std::array<int, 4> arr = {9, 9, 9, 9};
  std::vector<std::shared_ptr<dd::Value>> six;
  for (int i = 1; i <= 6; ++i) six.push_back(dd::NewIntegerValue(i));
  ASSERT_EQ(DecodeInto(dd::NewArrayValue(six), &arr, client_), "");
  EXPECT_EQ(arr, (std::array<int, 4>{1, 2, 3, 4}));
  arr = {9, 9, 9, 9};
  ASSERT_EQ(DecodeInto(dd::NewArrayValue({six[0], six[1]}), &arr, client_), "");
  // Two stored values in four slots leave the tail zeroed.
  EXPECT_EQ(arr, (std::array<int, 4>{1, 2, 0, 0}));

  // The first failing element stops the walk; later elements are untouched.
  std::vector<int> partial = {0, 0, 0};
  auto mixed =
      dd::NewArrayValue({dd::NewIntegerValue(1), dd::NewStringValue("x"), dd::NewIntegerValue(3)});
  EXPECT_EQ(DecodeInto(mixed, &partial, client_), "docstore: cannot set type int32 to string");
  // Element 0 is written, element 1 fails, and element 2 keeps its old zero.
  EXPECT_EQ(partial, (std::vector<int>{1, 0, 0}));

  std::map<std::string, int> m = {{"keep", 1}, {"over", 1}};
  ASSERT_EQ(DecodeInto(dd::NewMapValue(
                           {{"over", dd::NewIntegerValue(2)}, {"new", dd::NewIntegerValue(3)}}),
                       &m, client_),
            "");
  // Stored keys overwrite or add entries; "keep", which is not stored, survives.
  EXPECT_EQ(m, (std::map<std::string, int>{{"keep", 1}, {"new", 3}, {"over", 2}}));
}

// An exact key wins over a case-folded one and an unknown key is ignored. When only a folded key
// is present, it is accepted.
TEST_F(DecodeTest, FieldMatching) {
  Title t;
  ASSERT_EQ(DecodeInto(dd::NewMapValue({{"Title", dd::NewStringValue("folded")},
                                        {"title", dd::NewStringValue("exact")},
                                        {"unknown", dd::NewStringValue("ignored")}}),
                       &t, client_),
            "");
  EXPECT_EQ(t.title, "exact");
  ASSERT_EQ(DecodeInto(dd::NewMapValue({{"TITLE", dd::NewStringValue("folded")}}), &t, client_),
            "");
  EXPECT_EQ(t.title, "folded");
}

// Decoding "n" must allocate the absent embedded pointer.
TEST_F(DecodeTest, AbsentEmbeddedRecordIsMade) {
  EmbedsPtr e;
  ASSERT_EQ(
      DecodeInto(dd::NewMapValue({{"n", dd::NewIntegerValue(5)}, {"own", dd::NewIntegerValue(1)}}),
                 &e, client_),
      "");
  ASSERT_NE(e.base, nullptr);
  EXPECT_EQ(e.base->n, 5);
  EXPECT_EQ(e.own, 1);
}

// A slot holding a pointer is filled through the pointer, while an empty slot gets a map of
// generic values. Integers come back as int64, and a reference keeps its own store s2. Unsigned
// and empty values fail, and null gives an empty slot.
TEST_F(DecodeTest, GenericSlots) {
  auto rec = std::make_shared<Inner>();
  Any through_pointer = rec;
  ASSERT_EQ(DecodeInto(dd::NewMapValue({{"n", dd::NewIntegerValue(4)}}), &through_pointer, client_),
            "");
  EXPECT_EQ(rec->n, 4);

  Any fresh;
  ASSERT_EQ(DecodeInto(dd::NewMapValue({{"n", dd::NewIntegerValue(4)},
                                        {"l", dd::NewArrayValue({dd::NewBooleanValue(true)})},
                                        {"r", dd::NewReferenceValue("stores/s2/apps/a1")}}),
                       &fresh, client_),
            "");
  const auto* m = fresh.As<std::map<std::string, Any>>();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(*m->at("n").As<int64_t>(), 4);
  EXPECT_EQ(*m->at("l").As<std::vector<Any>>()->at(0).As<bool>(), true);
  EXPECT_EQ(m->at("r").As<DocumentRef>()->Path(), "stores/s2/apps/a1");

  EXPECT_EQ(createFromDataValue(*dd::NewUnsignedValue(1), client_).error().Message(),
            "docstore: unknown value type uint64");
  EXPECT_EQ(createFromDataValue(dd::Value(), client_).error().Message(),
            "docstore: unknown value type <nil>");
  EXPECT_FALSE(createFromDataValue(*nullValue(), client_)->has_value());
}

// A trailing slash gives an empty id and so the absent reference without an error. Other store
// prefixes and too-short paths are malformed.
TEST_F(DecodeTest, DocumentPaths) {
  struct Case {
    std::string path;
    std::string want;  // the reference's path, "" for none
    std::string err;
  };
  const Case cases[] = {
      {"stores/s2/apps/a1", "stores/s2/apps/a1", ""},
      {"stores/s1/apps/a1/pages/p1", "stores/s1/apps/a1/pages/p1", ""},
      {"stores/s1/apps/", "", ""},
      {"stores/s1/apps", "",
       "docstore: path \"stores/s1/apps\" refers to collection, not document"},
      {"other/s1/apps/a1", "", "docstore: malformed document path \"other/s1/apps/a1\""},
      {"stores/s1", "", "docstore: malformed document path \"stores/s1\""},
  };
  for (const Case& c : cases) {
    auto got = pathToDoc(c.path, client_);
    if (!c.err.empty()) {
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.path;
    // An absent reference is false, so its expected path is "".
    EXPECT_EQ(*got ? got->Path() : "", c.want);
  }
  DocumentRef ref;
  ASSERT_EQ(DecodeInto(dd::NewReferenceValue("stores/s2/apps/a1"), &ref, client_), "");
  EXPECT_EQ(ref.ID(), "a1");
}

// Covers a nested hit, a non-map on the way, and missing keys at the first and second level, which
// report "a" and "m.x".
TEST(ValueAtPath, Cases) {
  dd::ValueMap fields = {
      {"s", dd::NewStringValue("x")},
      {"m", dd::NewMapValue({{"b", dd::NewIntegerValue(1)}})},
  };
  EXPECT_EQ(dd::GetIntegerValue(*valueAtPath({"m", "b"}, fields)), 1);
  EXPECT_EQ(valueAtPath({"s", "b"}, fields).error().Message(),
            "docstore: value for field \"s\" is not a map");
  auto missing = valueAtPath({"a", "b"}, fields);
  auto typed = base::As<FieldNotFoundError>(missing.error());
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->Path, "a");
  EXPECT_EQ(missing.error().Message(), "docstore: no field \"a\"");
  EXPECT_EQ(base::As<FieldNotFoundError>(valueAtPath({"m", "x"}, fields).error())->Path, "m.x");
}

class SnapshotTest : public DecodeTest {
 protected:
  // Builds a snapshot of "apps/a1" with no read time. A failure is recorded and a null pointer is
  // returned.
  std::shared_ptr<const DocumentSnapshot> Snap(std::shared_ptr<dd::Document> doc) {
    auto s = newDocumentSnapshot(client_.Doc("apps/a1"), std::move(doc), client_, std::nullopt);
    EXPECT_TRUE(s.ok());
    return s.ok() ? *s : nullptr;
  }
};

// A missing document makes every data accessor fail with NotFound, naming the full path under
// store s1.
TEST_F(SnapshotTest, MissingDocument) {
  auto s = Snap(nullptr);
  EXPECT_FALSE(s->Exists());
  EXPECT_FALSE(s->Data().has_value());
  const std::string want =
      "rpc error: code = NotFound desc = document stores/s1/apps/a1 does not exist";
  Inner rec;
  base::Error err = s->DataTo(&rec);
  EXPECT_EQ(err.Message(), want);
  EXPECT_EQ(dd::CodeOf(err), dd::Code::kNotFound);
  EXPECT_EQ(s->DataAt("a").error().Message(), want);
  EXPECT_EQ(s->DataAt("a/b").error().Message(), want);
  EXPECT_EQ(s->DataAtPath({"a"}).error().Message(), want);
}

// CreateTime is checked before UpdateTime. The reads cover record decoding, a map target and a
// non-map target, dotted paths, an empty path component and an empty path.
TEST_F(SnapshotTest, TimesAndData) {
  auto doc = std::make_shared<dd::Document>();
  EXPECT_EQ(
      newDocumentSnapshot(client_.Doc("apps/a1"), doc, client_, std::nullopt).error().Message(),
      "docstore: invalid nil CreateTime");
  doc->CreateTime = dd::Timestamp(std::chrono::seconds(1));
  EXPECT_EQ(
      newDocumentSnapshot(client_.Doc("apps/a1"), doc, client_, std::nullopt).error().Message(),
      "docstore: invalid nil UpdateTime");
  doc->UpdateTime = dd::Timestamp(std::chrono::seconds(2));
  doc->Fields = {{"n", dd::NewIntegerValue(3)},
                 {"a", dd::NewMapValue({{"b", dd::NewStringValue("x")}})},
                 {"s", dd::NewStringValue("str")}};
  auto s = newDocumentSnapshot(client_.Doc("apps/a1"), doc, client_,
                               dd::Timestamp(std::chrono::seconds(3)));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)->CreateTime, dd::Timestamp(std::chrono::seconds(1)));
  EXPECT_EQ((*s)->UpdateTime, dd::Timestamp(std::chrono::seconds(2)));
  EXPECT_EQ((*s)->ReadTime, dd::Timestamp(std::chrono::seconds(3)));

  Inner rec;
  ASSERT_FALSE((*s)->DataTo(&rec));
  EXPECT_EQ(rec.n, 3);
  std::map<std::string, Any> m;
  ASSERT_FALSE((*s)->DataTo(&m));
  EXPECT_EQ(m.size(), 3u);
  int not_a_map = 0;
  EXPECT_EQ((*s)->DataTo(&not_a_map).Message(), "docstore: cannot set type int32 to map");
  EXPECT_EQ(*(*s)->Data()->at("n").As<int64_t>(), 3);

  EXPECT_EQ(*(*s)->DataAt("a.b")->As<std::string>(), "x");
  EXPECT_EQ((*s)->DataAt("s.b").error().Message(), "docstore: value for field \"s\" is not a map");
  EXPECT_EQ((*s)->DataAt("z.b").error().Message(), "docstore: no field \"z\"");
  EXPECT_EQ(base::As<FieldNotFoundError>((*s)->DataAt("a.z").error())->Path, "a.z");
  EXPECT_EQ((*s)->DataAt("a..b").error().Message(), "docstore: empty component in field path");
  EXPECT_EQ((*s)->DataAtPath({}).error().Message(), "docstore: empty field path");
}

}  // namespace
}  // namespace docstore
