// The stored form of field values: flattening into node properties and reading them back.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "libs/base/strconv.h"
#include "libs/docstore/orvaneclient/from_value.h"
#include "libs/docstore/orvaneclient/to_value.h"

namespace orvaneclient {
namespace {

namespace dbtype = orvane::dbtype;
using docstoredata::Value;
using V = std::shared_ptr<Value>;

// Short builders, one per value kind, keep the case tables readable; each returns a shared Value
// of that kind.
V I(int64_t v) { return docstoredata::NewIntegerValue(v); }
V U(uint64_t v) { return docstoredata::NewUnsignedValue(v); }
V D(double v) { return docstoredata::NewDoubleValue(v); }
V S(std::string v) { return docstoredata::NewStringValue(std::move(v)); }
V B(bool v) { return docstoredata::NewBooleanValue(v); }
V Null() { return docstoredata::NewNullValue(); }
V Ref(std::string p) { return docstoredata::NewReferenceValue(std::move(p)); }
V Bytes(docstoredata::Bytes b) { return docstoredata::NewBytesValue(std::move(b)); }
V M(docstoredata::ValueMap m) { return docstoredata::NewMapValue(std::move(m)); }
V A(std::vector<V> a) { return docstoredata::NewArrayValue(std::move(a)); }
// A default-built Value holds no kind, which Show prints as "nothing"; writing it is refused, and
// reading yields it for stored kinds that are never written.
V Nothing() { return std::make_shared<Value>(); }

// Builds an instant from whole Unix seconds plus nanoseconds, e.g. T(1700000000, 123) is 123 ns
// after that second.
docstoredata::Timestamp T(int64_t unix_seconds, int64_t nanos = 0) {
  return docstoredata::Timestamp(std::chrono::seconds(unix_seconds) +
                                 std::chrono::nanoseconds(nanos));
}
V Ts(int64_t unix_seconds, int64_t nanos = 0) {
  return docstoredata::NewTimestampValue(T(unix_seconds, nanos));
}
// Timestamps are expected to be stored as date-times in UTC at the same instant.
dbtype::DateTime UtcAt(int64_t unix_seconds, int64_t nanos = 0) {
  return dbtype::DateTime(T(unix_seconds, nanos), dbtype::Zone::UTC());
}

// A text that names every kind, so that an integer 1 and a double 1 differ.
std::string Show(const Value* v);
// Entries print in the map's iteration order, each ending in "; ", so equal texts mean the same
// keys with the same shown values.
std::string Show(const docstoredata::ValueMap& m) {
  std::string out = "{";
  for (const auto& [k, v] : m) out += k + ": " + Show(v.get()) + "; ";
  return out + "}";
}
// A null pointer prints as "absent", which keeps it apart from a Value holding no kind ("nothing")
// and from a null value ("null").
std::string Show(const Value* v) {
  if (v == nullptr) return "absent";
  return std::visit(
      [](const auto& x) -> std::string {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::monostate>)
          return "nothing";
        else if constexpr (std::is_same_v<X, docstoredata::Value_NullValue>)
          return "null";
        else if constexpr (std::is_same_v<X, bool>)
          return x ? "true" : "false";
        else if constexpr (std::is_same_v<X, int64_t>)
          return "int " + std::to_string(x);
        else if constexpr (std::is_same_v<X, uint64_t>)
          return "uint " + std::to_string(x);
        else if constexpr (std::is_same_v<X, double>)
          return "double " + base::FormatFloat(x, 'g', -1);
        else if constexpr (std::is_same_v<X, docstoredata::Timestamp>)
          return "ts " + std::to_string(x.time_since_epoch().count());
        else if constexpr (std::is_same_v<X, std::string>)
          return "'" + x + "'";
        else if constexpr (std::is_same_v<X, docstoredata::Bytes>)
          return "bytes " + std::to_string(x.size());
        else if constexpr (std::is_same_v<X, docstoredata::ReferenceValue>)
          return "ref " + x.ReferenceValue;
        else if constexpr (std::is_same_v<X, std::shared_ptr<docstoredata::MapValue>>)
          return "map" + Show(x->Fields);
        else {
          // The alternative left after all the others is read through x->Values as an array, and
          // its elements are shown recursively.
          std::string out = "[";
          for (const auto& e : x->Values) out += Show(e.get()) + ", ";
          return out + "]";
        }
      },
      v->Value);
}

// Each value is printed with its kind, so int 1 and double 1 differ as text; a date-time also
// shows its nanoseconds and zone name, which exposes a wrong zone.
std::string ShowDb(const dbtype::Value& v) {
  if (v.is_null()) return "null";
  if (const bool* b = v.Get<bool>()) return *b ? "true" : "false";
  if (const int64_t* i = v.Get<int64_t>()) return "int " + std::to_string(*i);
  if (const double* d = v.Get<double>()) return "double " + base::FormatFloat(*d, 'g', -1);
  if (const std::string* s = v.Get<std::string>()) return "'" + *s + "'";
  if (const dbtype::Bytes* b = v.Get<dbtype::Bytes>()) return "bytes " + std::to_string(b->size());
  if (const dbtype::DateTime* t = v.Get<dbtype::DateTime>()) {
    return "datetime " + std::to_string(t->UnixNanos()) + " " + t->zone().name();
  }
  if (const dbtype::List* l = v.Get<dbtype::List>()) {
    std::string out = "[";
    for (const auto& e : *l) out += ShowDb(e) + ", ";
    return out + "]";
  }
  // Any other kind prints only its kind name.
  return std::string(dbtype::KindName(v.kind()));
}
// One "key = value" line per property, in iteration order, gives a readable difference before the
// exact equality check.
std::string ShowDb(const dbtype::Map& m) {
  std::string out;
  for (const auto& [k, v] : m) out += k + " = " + ShowDb(v) + "\n";
  return out;
}

// Encoded arrays are stored as lists of JSON texts; this builds such a list from plain strings.
dbtype::List Texts(std::vector<std::string> texts) {
  dbtype::List out;
  for (auto& t : texts) out.emplace_back(std::move(t));
  return out;
}

// One case: the fields written, the exact properties expected, and the fields expected back when
// reading does not return the written ones.
struct RoundTrip {
  std::string name;
  docstoredata::ValueMap fields;
  dbtype::Map props;
  // The fields read back; empty means the fields themselves.
  std::optional<docstoredata::ValueMap> read_back;
};

// The tables fix the stored form: scalars and lists of one scalar kind stay native, a map becomes
// key.__encoded__ = "map" plus dotted entries, a null becomes a "null" marker, a reference becomes
// "ref:" and its path, and any other list becomes key.__encoded__ holding one JSON text per
// element, with doubles in shortest exponent form such as 2 as "2e+00".
TEST(FlatteningTest, StoredFormAndReadBack) {
  // Reading back differs where the stored form loses kinds or names: unsigned integers return
  // signed (and one beyond the signed range inside JSON returns as a double), a kindless element
  // returns as null, a dotted name returns as a nested map, the reserved names shown are dropped,
  // and an entry named __encoded__ replaces its map's marker.
  const RoundTrip cases[] = {
      {"the documented example",
       {{"a", I(1)},
        {"b", M({{"k", S("x")}, {"m", Null()}})},
        {"e", A({I(1), I(2)})},
        {"f", A({I(1), S("x")})},
        {"g", Ref("stores/s1/col/doc2")},
        {"h", M({})}},
       {{"a", 1},
        {"b.__encoded__", "map"},
        {"b.k", "x"},
        {"b.m.__encoded__", "null"},
        {"e", dbtype::List{1, 2}},
        {"f.__encoded__", Texts({"1", "\"x\""})},
        {"g.__encoded__", "ref:stores/s1/col/doc2"},
        {"h.__encoded__", "map"}},
       {}},
      {"native scalars",
       {{"t", B(true)},
        {"d", D(2.5)},
        {"s", S("")},
        {"by", Bytes({1, 2})},
        {"ts", Ts(1700000000, 123)},
        {"neg", I(-5)}},
       {{"t", true},
        {"d", 2.5},
        {"s", ""},
        {"by", dbtype::Bytes{1, 2}},
        {"ts", UtcAt(1700000000, 123)},
        {"neg", -5}},
       {}},
      {"homogeneous lists stay native",
       {{"b", A({B(true), B(false)})},
        {"d", A({D(1), D(0.5)})},
        {"s", A({S("x"), S("y")})},
        {"t", A({Ts(1), Ts(2)})},
        {"empty", A({})}},
       {{"b", dbtype::List{true, false}},
        {"d", dbtype::List{1.0, 0.5}},
        {"s", dbtype::List{"x", "y"}},
        {"t", dbtype::List{UtcAt(1), UtcAt(2)}},
        {"empty", dbtype::List{}}},
       {}},
      {"mixed numbers keep their kinds through JSON",
       {{"dx", A({D(1), S("x")})}, {"id", A({I(1), D(2.5)})}},
       {{"dx.__encoded__", Texts({"1e+00", "\"x\""})}, {"id.__encoded__", Texts({"1", "2.5e+00"})}},
       {}},
      {"shortest exponent form of doubles",
       {{"f", A({D(0.1), D(2), D(-1.5), D(1e21), D(123456.789), S("")})}},
       {{"f.__encoded__",
         Texts({"1e-01", "2e+00", "-1.5e+00", "1e+21", "1.23456789e+05", "\"\""})}},
       {}},
      {"unsigned integers come back signed",
       {{"u", U(7)}, {"ua", A({U(7)})}, {"big", A({U(18446744073709551615ull)})}},
       {{"u", 7},
        {"ua.__encoded__", Texts({"7"})},
        {"big.__encoded__", Texts({"18446744073709551615"})}},
       docstoredata::ValueMap{
           {"u", I(7)}, {"ua", A({I(7)})}, {"big", A({D(18446744073709551615.0)})}}},
      {"arrays of nulls, maps and arrays are always JSON",
       {{"n", A({Null()})},
        {"m", A({M({{"k", I(1)}, {"a", Null()}}), M({})})},
        {"aa", A({A({I(1), I(2)}), A({S("x")}), A({})})},
        {"mixed", A({B(true), Null(), S("<a&b>")})}},
       {{"n.__encoded__", Texts({"null"})},
        {"m.__encoded__", Texts({"{\"a\":null,\"k\":1}", "{}"})},
        {"aa.__encoded__", Texts({"[1,2]", "[\"x\"]", "[]"})},
        {"mixed.__encoded__", Texts({"true", "null", "\"<a&b>\""})}},
       {}},
      {"an element holding no kind is JSON null",
       {{"x", A({Nothing(), I(1)})}},
       {{"x.__encoded__", Texts({"null", "1"})}},
       docstoredata::ValueMap{{"x", A({Null(), I(1)})}}},
      {"nested maps",
       {{"m", M({{"n", M({{"o", B(true)}})}, {"l", A({S("x")})}})}},
       {{"m.__encoded__", "map"},
        {"m.n.__encoded__", "map"},
        {"m.n.o", true},
        {"m.l", dbtype::List{"x"}}},
       {}},
      {"a dotted field name reads back as a map",
       {{"a.b", I(1)}},
       {{"a.b", 1}},
       docstoredata::ValueMap{{"a", M({{"b", I(1)}})}}},
      {"reserved names are written but not read",
       {{"__x__", I(1)}, {"__y", Null()}, {"z", I(2)}},
       {{"__x__", 1}, {"__y.__encoded__", "null"}, {"z", 2}},
       docstoredata::ValueMap{{"z", I(2)}}},
      {"an entry named __encoded__ overwrites its map's marker",
       {{"a", M({{"__encoded__", S("null")}})}},
       {{"a.__encoded__", "null"}},
       docstoredata::ValueMap{{"a", Null()}}},
      {"empty field names", {{"", M({{"", I(1)}})}}, {{".__encoded__", "map"}, {".", 1}}, {}},
  };
  // Each case is checked three ways: the printed text first for a readable difference, then exact
  // map equality, then the read-back against read_back or, when that is unset, the written fields.
  for (const RoundTrip& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<dbtype::Map> props = fromDataValue(c.fields);
    ASSERT_TRUE(props.ok()) << props.error().Message();
    EXPECT_EQ(ShowDb(*props), ShowDb(c.props));
    EXPECT_TRUE(*props == c.props);
    EXPECT_EQ(Show(toDataValue(*props)), Show(c.read_back ? *c.read_back : c.fields));
  }
}

// Each refusal must fail with exactly the expected message: a missing or kindless value, kinds
// that cannot go into a JSON-encoded array (a timestamp beside an integer, bytes, references even
// inside a map), non-finite doubles in such an array, an unsigned value above the signed range,
// and nesting past the bound.
TEST(FlatteningTest, Refusals) {
  docstoredata::ValueMap deep = {{"x", I(1)}};
  // Wraps the field map in kMaxValueDepth + 1 nested map values, enough to go past the depth bound
  // that the last case expects.
  for (int i = 0; i < kMaxValueDepth + 1; ++i) deep = {{"m", M(deep)}};
  struct Case {
    std::string name;
    docstoredata::ValueMap fields;
    std::string want;
  } cases[] = {
      {"a field holding no kind",
       {{"x", Nothing()}},
       "orvaneclient: unsupported value type: <nil>"},
      {"an absent field value", {{"x", nullptr}}, "orvaneclient: unsupported value type: <nil>"},
      {"a map entry holding no kind",
       {{"m", M({{"x", Nothing()}})}},
       "orvaneclient: unsupported value type: <nil>"},
      {"a timestamp beside an integer",
       {{"x", A({Ts(1), I(1)})}},
       "orvaneclient: type docstoredata.Timestamp is not supported for JSON encoding"},
      {"bytes in an array",
       {{"x", A({Bytes({1})})}},
       "orvaneclient: type docstoredata.Bytes is not supported for JSON encoding"},
      {"a reference in an array",
       {{"x", A({Ref("stores/s1/c/d")})}},
       "orvaneclient: type docstoredata.ReferenceValue is not supported for JSON encoding"},
      {"a reference in a map in an array",
       {{"x", A({M({{"r", Ref("stores/s1/c/d")}})})}},
       "orvaneclient: type docstoredata.ReferenceValue is not supported for JSON encoding"},
      {"NaN in an encoded array",
       {{"x", A({D(std::nan("")), S("x")})}},
       "json: unsupported value: NaN"},
      {"infinity in an encoded array",
       {{"x", A({D(-std::numeric_limits<double>::infinity()), S("x")})}},
       "json: unsupported value: -Inf"},
      {"an unsigned integer above the signed range",
       {{"x", U(9223372036854775808ull)}},
       "Trying to pack uint64 that doesn't fit into int64"},
      {"nesting beyond the bound", deep, "orvaneclient: value nested deeper than 100 levels"},
  };
  // Each case has to fail, and its whole message text is compared.
  for (const Case& c : cases) {
    base::Result<dbtype::Map> got = fromDataValue(c.fields);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }
  // The largest signed integer still fits.
  EXPECT_TRUE(fromDataValue({{"x", U(9223372036854775807ull)}}).ok());
}

// Stored forms that the back end does not write itself, read without failing.
TEST(FlatteningTest, ReadsWhatItCannotFullyDecode) {
  // JSON texts are read leniently: -0 becomes integer 0; an exponent, a fraction or an integer too
  // large becomes a double; an entry that is not a string, or not one complete JSON text, becomes
  // null.
  struct Case {
    std::string name;
    dbtype::Map props;
    docstoredata::ValueMap want;
  } cases[] = {
      {"JSON numbers",
       {{"n.__encoded__", Texts({"1e2", "-0", "123456789012345678901234567890", "2.50"})}},
       {{"n", A({D(100), I(0), D(123456789012345678901234567890.0), D(2.5)})}}},
      {"JSON objects and nesting",
       {{"n.__encoded__", Texts({"{\"b\":[1,{\"c\":null}],\"a\":\"x\"}"})}},
       {{"n", A({M({{"a", S("x")}, {"b", A({I(1), M({{"c", Null()}})})}})})}}},
      {"entries that are not JSON texts",
       {{"n.__encoded__", dbtype::List{"{", 5, "1 2", "\"ok\""}}},
       {{"n", A({Null(), Null(), Null(), S("ok")})}}},
      {"a byte array marker", {{"n.__encoded__", dbtype::Bytes{1, 2}}}, {{"n", A({})}}},
      {"an unknown marker text", {{"n.__encoded__", "xyz"}}, {{"n", S("xyz")}}},
      {"a number marker", {{"n.__encoded__", 3}}, {{"n", I(3)}}},
      {"kinds the back end never writes",
       {{"d", dbtype::Date::FromEpochDays(19000)}},
       {{"d", Nothing()}}},
      {"a date-time in another zone keeps its instant",
       {{"t", dbtype::DateTime(T(1700000000, 5), dbtype::Zone::Fixed(3600))}},
       {{"t", Ts(1700000000, 5)}}},
      {"a value below a segment that holds a scalar", {{"a", 1}, {"a.b", 2}}, {{"a", I(1)}}},
      {"a marker after its entries",
       {{"m.k", 1}, {"m.__encoded__", "map"}},
       {{"m", M({{"k", I(1)}})}}},
      {"reserved keys of any kind",
       {{"__coll_path__", "stores/s1/c"}, {"__a.b__", 1}, {"___", 2}},
       {{"___", I(2)}}},
  };
  // Markers that are not a known text read as the value they hold (a text as a string, a number as
  // an integer), a byte-list marker reads as an empty array, entries below a scalar are dropped,
  // and a marker met after its entries still makes a map.
  for (const Case& c : cases) {
    EXPECT_EQ(Show(toDataValue(c.props)), Show(c.want)) << c.name;
  }
}

// Reading a very long dotted key nests at most kMaxPathSegments name levels; the deepest name
// keeps the rest of the key, dots included, as one field name.
TEST(FlatteningTest, VeryLongKeysStayBounded) {
  std::string key = "k";
  // The key is "k" followed by 500 copies of ".k", which makes 501 segments.
  for (int i = 0; i < 500; ++i) key += ".k";
  docstoredata::ValueMap fields = toDataValue({{key, 1}});
  const Value* v = fields.at("k").get();
  size_t depth = 1;
  std::string last;
  while (auto m = docstoredata::GetMapValue(v)) {
    ASSERT_EQ(m->Fields.size(), 1u);
    last = m->Fields.begin()->first;
    v = m->Fields.begin()->second.get();
    ++depth;
  }
  // depth counts the top-level name plus one for each map passed on the way down to the integer,
  // so it equals the number of name levels.
  EXPECT_EQ(depth, kMaxPathSegments);
  EXPECT_EQ(docstoredata::GetIntegerValue(v), 1);
  // The deepest name holds the remaining n = 501 - (kMaxPathSegments - 1) one-character segments
  // with n - 1 dots, so 2n - 1 characters; for n = 3 that is "k.k", 5 characters.
  EXPECT_EQ(last.size(), 2 * (501 - (kMaxPathSegments - 1)) - 1);
}

}  // namespace
}  // namespace orvaneclient
