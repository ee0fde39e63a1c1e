/*
 * Unit tests that fix the visible contracts of the database value types: the text forms of points,
 * vectors and placeholders, the float layout used inside vectors, that a node's property accessor
 * writes into the node, and the behaviour of Value itself (kind tags, pointer conversion, deep
 * equality, shared payloads and key order in maps). Each test builds values from literals through
 * the implicit constructors and compares them with expected strings, kinds or other values. A
 * change to a text format or to an equality rule therefore fails here first.
 */
#include "orvane/dbtype/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "libs/base/error.h"
#include "orvane/dbtype/graph.h"

namespace orvane::dbtype {
namespace {

// Coordinates print with six fixed decimals, so 0.1234567 shows as 0.123457 and 1 as 1.000000.
TEST(PointTest, String) {
  EXPECT_EQ((Point2D{1, 2.5, 4326}).String(), "Point{SpatialRefId=4326, X=1.000000, Y=2.500000}");
  EXPECT_EQ((Point3D{-1, 0.1234567, 3, 4979}).String(),
            "Point{SpatialRefId=4979, X=-1.000000, Y=0.123457, Z=3.000000}");
}

TEST(VectorTest, String) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string got;
    const char* want;
  };
  // One case per element kind. An empty vector prints "[]" with count 0, non-finite floats print
  // as words, and the smallest int64 checks that integer elements print over their full range.
  const Case cases[] = {
      {Vector<double>{{1, 2.5, inf}}.String(), "vector([1.0, 2.5, Infinity], 3, FLOAT NOT NULL)"},
      {Vector<int8_t>{}.String(), "vector([], 0, INTEGER8 NOT NULL)"},
      {Vector<float>{{0.1f}}.String(), "vector([0.1], 1, FLOAT32 NOT NULL)"},
      {Vector<double>{{nan, 3}}.String(), "vector([NaN, 3.0], 2, FLOAT NOT NULL)"},
      {Vector<int16_t>{{-1, 300}}.String(), "vector([-1, 300], 2, INTEGER16 NOT NULL)"},
      {Vector<int32_t>{{7}}.String(), "vector([7], 1, INTEGER32 NOT NULL)"},
      {Vector<int64_t>{{std::numeric_limits<int64_t>::min()}}.String(),
       "vector([-9223372036854775808], 1, INTEGER NOT NULL)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(VectorTest, FloatForms) {
  struct Case {
    double f;
    int bits;
    const char* want;
  };
  // The cases sit on both sides of the switch between plain and exponent layout. Integral values
  // keep ".0" even at 1e21. Fractional ones with a decimal exponent below -4 (1e-07) or at least 6
  // (1234567.5) take exponent form, while 0.0001234 (exponent -4) and 123456.7 (exponent 5) stay
  // plain.
  const Case cases[] = {
      {2, 64, "2.0"},
      {-0.0, 64, "-0.0"},
      {1e21, 64, "1000000000000000000000.0"},
      {-std::numeric_limits<double>::infinity(), 64, "-Infinity"},
      {0.1, 64, "0.1"},
      {0.1, 32, "0.1"},
      {2.5, 32, "2.5"},
      {123456.7, 64, "123456.7"},
      {1e-07, 64, "1e-07"},
      {0.0001234, 64, "0.0001234"},
      {1234567.5, 32, "1.2345675e+06"},
      {1234567.25, 64, "1.23456725e+06"},
      {-3.25e-300, 64, "-3.25e-300"},
      {0.30000001192092896, 32, "0.3"},  // the float nearest 0.3, widened
      {std::numeric_limits<double>::quiet_NaN(), 32, "NaN"},
  };
  // Streaming c.f names the input of a failing case.
  for (const auto& c : cases) EXPECT_EQ(FormatVectorFloat(c.f, c.bits), c.want) << c.f;
}

TEST(PlaceholderTest, String) {
  // The error text keeps its quotes and trailing newline, escaped inside the expected form.
  InvalidValue iv{"dateTimeNamedZone", base::New("unknown time zone \"Mars\"\n")};
  EXPECT_EQ(iv.String(),
            R"({"message": "dateTimeNamedZone", "error": "unknown time zone \"Mars\"\n"})");
  // An empty error prints as an empty string.
  EXPECT_EQ((InvalidValue{"x", {}}).String(), R"({"message": "x", "error": ""})");
  // Only the type name appears; the other fields do not show in the text.
  EXPECT_EQ((UnsupportedType{"Thing", {6, 0}, std::nullopt}).String(), "UnsupportedType[Thing]");
}

TEST(NodeTest, GetPropertiesIsTheNodesOwnMap) {
  Node n{7, "4:abc:7", {"Person"}, {{"name", "Ada"}}};
  // GetProperties hands back Props itself, so this assignment adds a second key to the node.
  n.GetProperties()["age"] = 36;
  EXPECT_EQ(n.Props.size(), 2u);
  EXPECT_EQ(*n.Props.at("age").Get<int64_t>(), 36);
  EXPECT_EQ(n.GetId(), 7);
  EXPECT_EQ(n.GetElementId(), "4:abc:7");
}

TEST(ValueTest, KindsStayDistinct) {
  DateTime midnight(0, 0);
  struct Case {
    Value v;
    Value::Kind kind;
  };
  // One value per kind, 29 in all. 42 and uint32_t{7} share kInt; the unsigned one goes through
  // the integer template because it is narrower than 64 bits.
  const Case cases[] = {
      {Value(), Value::Kind::kNull},
      {true, Value::Kind::kBool},
      {42, Value::Kind::kInt},
      {uint32_t{7}, Value::Kind::kInt},
      {1.5, Value::Kind::kFloat},
      {"text", Value::Kind::kString},
      {Bytes{1, 2}, Value::Kind::kBytes},
      {List{1, "a"}, Value::Kind::kList},
      {Map{{"k", 1}}, Value::Kind::kMap},
      {Node{}, Value::Kind::kNode},
      {Relationship{}, Value::Kind::kRelationship},
      {Path{}, Value::Kind::kPath},
      {RelNode{}, Value::Kind::kRelNode},
      {Point2D{}, Value::Kind::kPoint2D},
      {Point3D{}, Value::Kind::kPoint3D},
      {Date(midnight), Value::Kind::kDate},
      {Time(midnight), Value::Kind::kTime},
      {LocalTime(midnight), Value::Kind::kLocalTime},
      {LocalDateTime(midnight), Value::Kind::kLocalDateTime},
      {midnight, Value::Kind::kDateTime},
      {Duration{}, Value::Kind::kDuration},
      {Vector<double>{}, Value::Kind::kVectorFloat64},
      {Vector<float>{}, Value::Kind::kVectorFloat32},
      {Vector<int8_t>{}, Value::Kind::kVectorInt8},
      {Vector<int16_t>{}, Value::Kind::kVectorInt16},
      {Vector<int32_t>{}, Value::Kind::kVectorInt32},
      {Vector<int64_t>{}, Value::Kind::kVectorInt64},
      {InvalidValue{}, Value::Kind::kInvalidValue},
      {UnsupportedType{}, Value::Kind::kUnsupportedType},
  };
  // Each value must report its kind and equal only itself. Across all 29×29 pairs no two kinds may
  // compare equal, even when their contents are empty or zero.
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].v.kind(), cases[i].kind) << KindName(cases[i].kind);
    for (size_t j = 0; j < std::size(cases); ++j) {
      EXPECT_EQ(cases[i].v == cases[j].v, i == j) << i << " vs " << j;
    }
  }
  // A Date is never readable as a DateTime, though both come from the same instant.
  EXPECT_EQ(Value(Date(midnight)).Get<DateTime>(), nullptr);
  EXPECT_NE(Value(Date(midnight)).Get<Date>(), nullptr);
}

struct NotAValue {};
// A void pointer and a pointer to an unrelated struct pick the deleted pointer constructor, so
// they cannot slip through as bool.
static_assert(!std::is_constructible_v<Value, void*>);
static_assert(!std::is_constructible_v<Value, const NotAValue*>);

TEST(ValueTest, PointersStandForTheirTarget) {
  int64_t n = 7;
  std::string text = "kiv";
  const int64_t* absent = nullptr;
  // Each pointer stands for its target, and a typed null pointer becomes null.
  Map m{{"n", &n}, {"text", &text}, {"absent", absent}};
  EXPECT_EQ(m.at("n"), Value(7));
  EXPECT_EQ(m.at("text"), Value("kiv"));
  EXPECT_TRUE(m.at("absent").is_null());
  // A char pointer takes the text constructor, which wins over the pointer template as a
  // non-template overload.
  const char* literal = "main";
  EXPECT_EQ(Value(literal), Value("main"));
}

TEST(ValueTest, DeepEquality) {
  Value a = Map{{"list", List{1, 2.0, "x", Bytes{0}}}, {"n", Node{1, "1", {"L"}, {{"p", true}}}}};
  Value b = Map{{"list", List{1, 2.0, "x", Bytes{0}}}, {"n", Node{1, "1", {"L"}, {{"p", true}}}}};
  // c differs from a only by one byte nested inside the list, which is enough to break deep
  // equality.
  Value c = Map{{"list", List{1, 2.0, "x", Bytes{1}}}, {"n", Node{1, "1", {"L"}, {{"p", true}}}}};
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a == c);
  // Neither int versus float nor text versus bytes compares equal, even when the content matches.
  EXPECT_FALSE(Value(1) == Value(1.0));
  EXPECT_FALSE(Value("a") == Value(Bytes{'a'}));
  Value nan = std::nan("");
  EXPECT_FALSE(nan == nan);
  // Same instant, different zones: different date-times.
  EXPECT_FALSE(Value(DateTime(0, 0)) == Value(DateTime(0, 0, Zone::Fixed(0))));
  // Copies share their payload.
  Value copy = a;
  // Both copies hand out the same Map address, because copying shares the payload.
  EXPECT_EQ(copy.Get<Map>(), a.Get<Map>());
}

TEST(ValueTest, MapIsSortedByKey) {
  // Keys inserted as b, a, c must iterate as a, b, c.
  Map m{{"b", 1}, {"a", 2}, {"c", 3}};
  std::string keys;
  for (const auto& [k, v] : m) keys += k;
  EXPECT_EQ(keys, "abc");
}

}  // namespace
}  // namespace orvane::dbtype
