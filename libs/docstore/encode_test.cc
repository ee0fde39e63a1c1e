/*
 * Exercises the encoding side of the document store: toDataValue turning scalars, lists, maps,
 * records and sentinels into data values, parseTag and fieldMap reading field tags,
 * toProtoDocument splitting a value into document fields and field transforms, getAtPath walking
 * names through values, and sentinel text. Each record type is described with
 * BOOST_DESCRIBE_STRUCT so its fields can be listed, and KIV_FIELD_TAGS gives the listed fields
 * their tags in the same order. Failure tests gather their results first and then compare messages
 * in one loop, using Err, which gives empty text for a success.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "libs/docstore/codec.h"
#include "libs/docstore/document_ref.h"

namespace docstore {
namespace {

namespace dd = docstoredata;
using fields::Any;

// Name is stored under "name", Secret is dropped by the "-" tag, and Count is left out while zero.
// So Basic{"n", "s", 0} encodes to a map with one field.
struct Basic {
  std::string Name;
  std::string Secret;
  uint32_t Count = 0;
};
BOOST_DESCRIBE_STRUCT(Basic, (), (Name, Secret, Count))
KIV_FIELD_TAGS(Basic, R"(docstore:"name")", R"(docstore:"-")", R"(docstore:"count,omitempty")")

struct Stamped {
  std::string title;
  // Under serverTimestamp, a zero time becomes a request-time transform in toProtoDocument. Inside
  // a list, it makes toDataValue fail.
  dd::Timestamp update_time{};
};
BOOST_DESCRIBE_STRUCT(Stamped, (), (title, update_time))
KIV_FIELD_TAGS(Stamped, R"(docstore:"title")", R"(docstore:"update_time,serverTimestamp")")

struct StampedPtr {
  // An absent optional under serverTimestamp also becomes a transform.
  std::optional<dd::Timestamp> at;
};
BOOST_DESCRIBE_STRUCT(StampedPtr, (), (at))
KIV_FIELD_TAGS(StampedPtr, R"(docstore:"at,serverTimestamp")")

struct BadStamp {
  // A string under serverTimestamp is refused by toProtoDocument but accepted by toDataValue.
  std::string ts;
};
BOOST_DESCRIBE_STRUCT(BadStamp, (), (ts))
KIV_FIELD_TAGS(BadStamp, R"(docstore:"ts,serverTimestamp")")

struct BadOption {
  // Option names are case sensitive, so "OmitEmpty" is an unknown option.
  int x = 0;
};
BOOST_DESCRIBE_STRUCT(BadOption, (), (x))
KIV_FIELD_TAGS(BadOption, R"(docstore:"x,OmitEmpty")")

struct DashWithOptions {
  // The "-" name may carry no options.
  int x = 0;
};
BOOST_DESCRIBE_STRUCT(DashWithOptions, (), (x))
KIV_FIELD_TAGS(DashWithOptions, R"(docstore:"-,omitempty")")

struct Small {
  int N = 0;
};
BOOST_DESCRIBE_STRUCT(Small, (), (N))

struct Custom {
  int V = 0;
  // omitzero consults this method, so Custom{-1} counts as zero and is dropped, while Custom{1} is
  // kept.
  bool IsZero() const { return V < 0; }
};
BOOST_DESCRIBE_STRUCT(Custom, (), (V))

struct Omit {
  // Each field pairs one kind of value with omitempty or omitzero (tags in field order), so the
  // two rules can be compared on the same defaults: empty, zero, minus zero, absent, or zero by
  // IsZero.
  std::vector<int> EmptyList;
  std::vector<int> ZeroList;
  Small EmptyRec;
  Small ZeroRec;
  dd::Timestamp EmptyTime{};
  double EmptyFloat = -0.0;
  double ZeroFloat = -0.0;
  std::optional<std::vector<int>> AbsentZero;
  Custom Decided{-1};
  // The default pointee reports IsZero, so the field is omitted under omitzero. A null pointer is
  // omitted as well.
  std::shared_ptr<Custom> DecidedPtr = std::make_shared<Custom>(Custom{-5});
};
BOOST_DESCRIBE_STRUCT(Omit, (),
                      (EmptyList, ZeroList, EmptyRec, ZeroRec, EmptyTime, EmptyFloat, ZeroFloat,
                       AbsentZero, Decided, DecidedPtr))
KIV_FIELD_TAGS(Omit, R"(docstore:",omitempty")", R"(docstore:",omitzero")",
               R"(docstore:",omitempty")", R"(docstore:",omitzero")", R"(docstore:",omitempty")",
               R"(docstore:",omitempty")", R"(docstore:",omitzero")", R"(docstore:",omitzero")",
               R"(docstore:",omitzero")", R"(docstore:",omitzero")")

struct Base {
  int B = 0;
};
BOOST_DESCRIBE_STRUCT(Base, (), (B))
struct Embeds {
  // The embed tag brings Base's fields into Embeds' own map, so B appears beside C. A null pointer
  // contributes nothing.
  std::shared_ptr<Base> Ptr;
  int C = 0;
};
BOOST_DESCRIBE_STRUCT(Embeds, (), (Ptr, C))
KIV_FIELD_TAGS(Embeds, R"(embed:"")", "")

struct Nested {
  // The document names "inner" and "m" differ from the member names, and the getAtPath tests rely
  // on that difference.
  Small Inner;
  std::map<std::string, int> M;
};
BOOST_DESCRIBE_STRUCT(Nested, (), (Inner, M))
KIV_FIELD_TAGS(Nested, R"(docstore:"inner")", R"(docstore:"m")")

std::string Err(const base::Result<EncodedValue>& r) { return r.ok() ? "" : r.error().Message(); }

TEST(ToDataValue, Scalars) {
  EXPECT_TRUE(dd::GetBooleanValue(toDataValue(true)->value));
  EXPECT_EQ(dd::GetIntegerValue(toDataValue(int8_t{-3})->value), -3);
  EXPECT_EQ(dd::GetIntegerValue(toDataValue(int64_t{1} << 40)->value), int64_t{1} << 40);
  auto u8 = toDataValue(uint8_t{200});
  // Unsigned types that fit are kept as the uint64 alternative of the value's variant. The 200
  // from a uint8 reads back that way.
  ASSERT_TRUE(std::holds_alternative<uint64_t>(u8->value->Value));
  EXPECT_EQ(std::get<uint64_t>(u8->value->Value), 200u);
  // The largest uint32 still converts, while uint64_t and size_t are refused (see Failures).
  EXPECT_EQ(std::get<uint64_t>(toDataValue(uint32_t{4294967295u})->value->Value), 4294967295u);
  // A float is widened to double, so 0.1f reads back as 0.10000000149011612 rather than 0.1.
  EXPECT_EQ(dd::GetDoubleValue(toDataValue(0.1f)->value), 0.10000000149011612);
  EXPECT_EQ(dd::GetDoubleValue(toDataValue(2.5)->value), 2.5);
  EXPECT_EQ(dd::GetStringValue(toDataValue(std::string("x"))->value), "x");
  EXPECT_EQ(dd::GetBytesValue(toDataValue(dd::Bytes{1, 2})->value), dd::Bytes({1, 2}));
  dd::Timestamp t{std::chrono::seconds(5)};
  EXPECT_EQ(dd::GetTimestampValue(toDataValue(t)->value), t);
  // A byte list that is not exactly the byte type is a list of unsigned numbers.
  auto other_bytes = toDataValue(std::vector<uint16_t>{7});
  ASSERT_NE(dd::GetArrayValue(other_bytes->value), nullptr);
}

TEST(ToDataValue, NullsShareTheNullValue) {
  std::optional<std::vector<int>> absent_list;
  std::optional<std::map<std::string, int>> absent_map;
  std::shared_ptr<Small> absent_ptr;
  std::optional<int> absent_opt;
  // Every absent form (empty optional, null pointer, empty Any, empty DocumentRef) encodes to the
  // one shared null value and reports no transform.
  for (const auto& got :
       {toDataValue(absent_list), toDataValue(absent_map), toDataValue(absent_ptr),
        toDataValue(absent_opt), toDataValue(Any()), toDataValue(DocumentRef())}) {
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->value, nullValue());
    EXPECT_FALSE(got->sawTransform);
  }
  // An empty but present list becomes an empty array, not null.
  auto empty = toDataValue(std::vector<int>());
  ASSERT_NE(dd::GetArrayValue(empty->value), nullptr);
  EXPECT_TRUE(dd::GetArrayValue(empty->value)->Values.empty());
}

TEST(ToDataValue, Failures) {
  struct Case {
    base::Result<EncodedValue> got;
    std::string err;
  };
  std::vector<Case> cases;
  cases.push_back({toDataValue(uint64_t{1}), "docstore: cannot convert type uint64 to value"});
  // size_t reports the same type name as uint64_t.
  cases.push_back({toDataValue(size_t{1}), "docstore: cannot convert type uint64 to value"});
  cases.push_back({toDataValue(std::function<void()>()),
                   "docstore: cannot convert type " +
                       fields::TypeOf<std::function<void()>>()->name() + " to value"});
  // Sentinels and array transforms are refused where a plain value is needed: Delete in any
  // position, ServerTimestamp outside a map value, and ArrayUnion or ArrayRemove even as elements
  // of a list of Any.
  cases.push_back({toDataValue(Any(Delete)), "docstore: cannot use Delete in value"});
  cases.push_back(
      {toDataValue(ServerTimestamp), "docstore: must use ServerTimestamp as a map value"});
  cases.push_back({toDataValue(std::vector<Any>{ServerTimestamp}),
                   "docstore: must use ServerTimestamp as a map value"});
  cases.push_back(
      {toDataValue(std::map<int, int>{{1, 1}}), "docstore: map key type must be string"});
  cases.push_back(
      {toDataValue(Any(ArrayUnion({1}))), "docstore: ArrayUnion may not be used in structs"});
  cases.push_back({toDataValue(std::vector<Any>{ArrayRemove({1})}),
                   "docstore: ArrayRemove may not be used in structs"});
  // A record holding a serverTimestamp field may not be a list element. The message shows that
  // element in its natural text form.
  cases.push_back({toDataValue(std::vector<Stamped>{Stamped{"t", {}}}),
                   "docstore: transforms cannot occur in an array, but saw some in {t 1970-01-01 "
                   "00:00:00.000000000 +0000 UTC}"});
  cases.push_back({toDataValue(BadOption{}), "docstore: unknown tag option: \"OmitEmpty\""});
  cases.push_back({toDataValue(DashWithOptions{}), "docstore: \"-\" field tag with options"});
  // The failure is found when the type is first listed and answered for every value of it.
  cases.push_back({toDataValue(std::vector<DashWithOptions>{{}}),
                   "docstore: \"-\" field tag with options"});
  for (const Case& c : cases) EXPECT_EQ(Err(c.got), c.err);
}

TEST(ToDataValue, RecordTagsAndOmitRules) {
  auto basic = toDataValue(Basic{"n", "s", 0});
  ASSERT_TRUE(basic.ok());
  auto m = dd::GetMapValue(basic->value);
  ASSERT_EQ(m->Fields.size(), 1u);
  EXPECT_EQ(dd::GetStringValue(m->Fields["name"]), "n");

  // Every field of Omit{} still holds its default here.
  auto omit = toDataValue(Omit{});
  ASSERT_TRUE(omit.ok()) << omit.error().Message();
  std::vector<std::string> keys;
  for (const auto& [k, v] : dd::GetMapValue(omit->value)->Fields) keys.push_back(k);
  // Kept: the empty list under omitzero, the record under omitempty, minus zero under omitzero.
  EXPECT_EQ(keys, (std::vector<std::string>{"EmptyRec", "ZeroFloat", "ZeroList"}));

  // Each change below turns an omitted field into a kept one, except DecidedPtr: resetting it to
  // null leaves it omitted.
  Omit set;
  set.ZeroRec.N = 1;
  set.Decided.V = 1;
  // An empty list inside a present optional is not zero, so AbsentZero is kept.
  set.AbsentZero = std::vector<int>();
  set.EmptyTime = dd::Timestamp(std::chrono::seconds(1));
  set.DecidedPtr.reset();
  auto kept = dd::GetMapValue(toDataValue(set)->value);
  for (const char* k : {"ZeroRec", "Decided", "AbsentZero", "EmptyTime"}) {
    EXPECT_EQ(kept->Fields.count(k), 1u) << k;
  }
  EXPECT_EQ(kept->Fields.count("DecidedPtr"), 0u);
}

TEST(ToDataValue, AbsentEmbeddedPointerIsSkipped) {
  // A null embedded pointer leaves only C in the map.
  auto got = toDataValue(Embeds{nullptr, 3});
  ASSERT_TRUE(got.ok());
  auto m = dd::GetMapValue(got->value);
  EXPECT_EQ(m->Fields.size(), 1u);
  auto with = dd::GetMapValue(toDataValue(Embeds{std::make_shared<Base>(Base{2}), 3})->value);
  EXPECT_EQ(dd::GetIntegerValue(with->Fields["B"]), 2);
}

TEST(ParseTag, Options) {
  struct Case {
    const char* tag;
    std::string err;
    tagOptions want;
  };
  // The expected triples are omitEmpty, omitZero and serverTimestamp. A repeated option is
  // accepted. A trailing comma names the empty option, which is unknown.
  const Case cases[] = {
      {R"(docstore:"x,omitempty,omitzero")", "", {true, true, false}},
      {R"(docstore:"x,serverTimestamp,omitempty,omitempty")", "", {true, false, true}},
      {R"(docstore:"x,OmitEmpty")", "docstore: unknown tag option: \"OmitEmpty\"", {}},
      {R"(docstore:"x,")", "docstore: unknown tag option: \"\"", {}},
      {R"(docstore:"-,omitempty")", "docstore: \"-\" field tag with options", {}},
  };
  for (const Case& c : cases) {
    auto got = parseTag(c.tag);
    if (!c.err.empty()) {
      EXPECT_EQ(got.error().Message(), c.err) << c.tag;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.tag;
    EXPECT_EQ(got->name, "x");
    // The options come back inside a std::any that holds tagOptions.
    const auto& o = std::any_cast<const tagOptions&>(got->options);
    EXPECT_EQ(o.omitEmpty, c.want.omitEmpty);
    EXPECT_EQ(o.omitZero, c.want.omitZero);
    EXPECT_EQ(o.serverTimestamp, c.want.serverTimestamp);
  }
  // A bare "-" drops the field. A tag with no docstore key keeps the field but leaves the name
  // empty.
  auto dropped = parseTag(R"(docstore:"-")");
  EXPECT_FALSE(dropped->keep);
  auto plain = parseTag(R"(json:"j")");
  EXPECT_TRUE(plain->keep);
  EXPECT_EQ(plain->name, "");
}

// Collects each transform's path in order, for comparison with expected service-form paths.
std::vector<std::string> Paths(const FieldTransforms& ts) {
  std::vector<std::string> out;
  for (const auto& t : ts) out.push_back(t->FieldPath);
  return out;
}

TEST(ToProtoDocument, ServerTimestampsAndTransforms) {
  using AnyMap = std::map<std::string, Any>;
  // A lone ServerTimestamp leaves the document empty and becomes one REQUEST_TIME transform at
  // "a".
  auto only = toProtoDocument(AnyMap{{"a", ServerTimestamp}});
  ASSERT_TRUE(only.ok());
  EXPECT_TRUE(only->doc->Fields.empty());
  ASSERT_EQ(only->transforms.size(), 1u);
  EXPECT_EQ(only->transforms[0]->FieldPath, "a");
  EXPECT_EQ(dd::GetSetToServerValue(only->transforms[0]),
            dd::DocumentTransform_FieldTransform_REQUEST_TIME);

  // A nested map holding only a transform disappears from the document. Its transform path joins
  // the names with ".".
  auto nested = toProtoDocument(AnyMap{{"m", AnyMap{{"t", ServerTimestamp}}}, {"x", 1}});
  ASSERT_TRUE(nested.ok());
  EXPECT_EQ(nested->doc->Fields.count("m"), 0u);
  EXPECT_EQ(nested->doc->Fields.count("x"), 1u);
  EXPECT_EQ(Paths(nested->transforms), std::vector<std::string>({"m.t"}));

  auto zero = toProtoDocument(Stamped{"t", {}});
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(zero->doc->Fields.count("update_time"), 0u);
  EXPECT_EQ(Paths(zero->transforms), std::vector<std::string>({"update_time"}));
  // A time that is set under serverTimestamp is neither written as a field nor turned into a
  // transform in this result.
  auto set = toProtoDocument(Stamped{"t", dd::Timestamp(std::chrono::seconds(9))});
  EXPECT_EQ(set->doc->Fields.count("update_time"), 0u);
  EXPECT_TRUE(set->transforms.empty());
  EXPECT_EQ(Paths(toProtoDocument(StampedPtr{})->transforms), std::vector<std::string>({"at"}));

  // The transforms come out ordered by path. "my-f" is not an identifier, so it is backquoted. A
  // record behind a pointer inside an Any still yields its timestamp transform.
  auto arrays = toProtoDocument(AnyMap{{"u", ArrayUnion({1, "x"})},
                                       {"r", ArrayRemove({2})},
                                       {"my-f", Any(std::make_shared<Stamped>())}});
  ASSERT_TRUE(arrays.ok()) << arrays.error().Message();
  EXPECT_EQ(Paths(arrays->transforms), std::vector<std::string>({"`my-f`.update_time", "r", "u"}));
  // Index 2 is the "u" transform in the order checked above.
  auto u = dd::GetAppendMissingElements(arrays->transforms[2]);
  ASSERT_NE(u, nullptr);
  ASSERT_EQ(u->Values.size(), 2u);
  EXPECT_EQ(dd::GetStringValue(u->Values[1]), "x");
  EXPECT_NE(dd::GetRemoveAllFromArray(arrays->transforms[1]), nullptr);

  // The result carries a copy of a prepared transform with the field path filled in, and the
  // caller's object keeps its empty path. A transform that carries an error makes the whole call
  // fail with that same error.
  auto prepared = std::make_shared<dd::DocumentTransform_FieldTransform>();
  prepared->TransformType = dd::DocumentTransform_FieldTransform_Increment{dd::NewIntegerValue(1)};
  auto with_t = toProtoDocument(AnyMap{{"n", transform{prepared, {}}}});
  ASSERT_TRUE(with_t.ok());
  EXPECT_EQ(with_t->transforms[0]->FieldPath, "n");
  EXPECT_EQ(prepared->FieldPath, "");
  base::Error boom = base::New("boom");
  EXPECT_EQ(toProtoDocument(AnyMap{{"n", transform{nullptr, boom}}}).error(), boom);
}

TEST(ToProtoDocument, Failures) {
  using AnyMap = std::map<std::string, Any>;
  struct Case {
    base::Result<ProtoDocument> got;
    std::string err;
  };
  std::vector<Case> cases;
  // The contents must be present and map-like. A null record pointer is refused like a scalar, and
  // the message names the pointer type.
  cases.push_back({toProtoDocument(Any()), "docstore: nil document contents"});
  cases.push_back({toProtoDocument(5), "docstore: cannot convert value of type int32 into a map"});
  cases.push_back({toProtoDocument(std::shared_ptr<Small>()),
                   "docstore: cannot convert value of type *docstore::Small into a map"});
  cases.push_back({toProtoDocument(AnyMap{{"a", Delete}}), "docstore: cannot use Delete in value"});
  cases.push_back({toProtoDocument(BadStamp{"x"}),
                   "docstore: field ts of struct docstore::BadStamp with serverTimestamp tag must "
                   "be of type time.Time or *time.Time"});
  for (const Case& c : cases) {
    ASSERT_FALSE(c.got.ok()) << c.err;
    EXPECT_EQ(c.got.error().Message(), c.err);
  }
  // The serverTimestamp type check belongs to the transform step only.
  EXPECT_TRUE(toDataValue(BadStamp{"x"}).ok());
}

TEST(GetAtPath, ExactNamesThroughRecordsMapsAndSlots) {
  Nested n;
  n.Inner.N = 4;
  n.M["k"] = 6;
  // Paths use document names and go through records, maps and a pointer held in an Any. A present
  // key whose value is an empty Any gives an empty result, not an error.
  auto inner = getAtPath(n, {"inner", "N"});
  ASSERT_TRUE(inner.ok());
  EXPECT_EQ(*inner->As<int>(), 4);
  EXPECT_EQ(*getAtPath(Any(std::make_shared<Nested>(n)), {"m", "k"})->As<int>(), 6);
  std::map<std::string, Any> generic = {{"a", Any()}};
  EXPECT_FALSE(getAtPath(generic, {"a"})->has_value());

  // The message quotes the missing name and shows the value in its type-revealing form.
  EXPECT_EQ(getAtPath(n, {"Inner"}).error().Message(),
            "docstore: no field \"Inner\" for value docstore::Nested{Inner:docstore::Small{N:4}, "
            "M:map[string]int32{\"k\":6}}");
  EXPECT_EQ(getAtPath(n, {"m", "z"}).error().Message(),
            "docstore: no field \"z\" for value map[string]int32{\"k\":6}");
  EXPECT_EQ(getAtPath(std::shared_ptr<Small>(), {"N"}).error().Message(),
            "docstore: no field \"N\" for value (*docstore::Small)(nil)");
  // Only the fixed prefix is compared; the rest of the message holds the value text.
  EXPECT_EQ(getAtPath(Embeds{}, {"B"}).error().Message().substr(0, 31),
            "docstore: no field \"B\" for valu");
}

TEST(FieldMap, ByDocumentName) {
  // The map is keyed by document name. Secret is excluded by "-", which leaves 2 of Basic's 3
  // fields. Tag errors are returned instead of a map.
  auto m = fieldMap(fields::TypeOf<Basic>());
  ASSERT_TRUE(m.ok());
  EXPECT_EQ((*m)->size(), 2u);
  EXPECT_EQ((*m)->count("name"), 1u);
  EXPECT_EQ((*m)->count("count"), 1u);
  EXPECT_EQ(fieldMap(fields::TypeOf<BadOption>()).error().Message(),
            "docstore: unknown tag option: \"OmitEmpty\"");
}

TEST(Sentinel, Text) {
  EXPECT_EQ(Delete.String(), "Delete");
  EXPECT_EQ(ServerTimestamp.String(), "ServerTimestamp");
  // A sentinel value other than Delete or ServerTimestamp has a fixed placeholder text.
  EXPECT_EQ(sentinel{7}.String(), "<?sentinel?>");
}

}  // namespace
}  // namespace docstore
