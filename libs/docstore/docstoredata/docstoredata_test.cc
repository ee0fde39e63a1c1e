/*
 * Tests for the message vocabulary. They check that value and one-of getters answer zero values
 * for an absent record or for another member, and that enum name tables and value tables agree.
 * They check that a canned response stream hands out its items in order and then the end-of-stream
 * sentinel, and how status errors print and how their code is recovered through wrapping and
 * joining.
 */
#include "libs/docstore/docstoredata/docstoredata.h"

#include <gtest/gtest.h>

#include "libs/base/format.h"

namespace docstoredata {
namespace {

// A null pointer and a default Value must both answer every getter's zero value; the loop runs the
// same checks over both.
TEST(ValueGetters, AbsentRecordAndOtherMembersAnswerZero) {
  const Value* absent = nullptr;
  Value empty;
  auto one = NewIntegerValue(1);
  auto seven = NewUnsignedValue(7);
  for (const Value* v : std::initializer_list<const Value*>{absent, &empty}) {
    EXPECT_FALSE(GetNullValue(v).has_value());
    EXPECT_FALSE(GetBooleanValue(v));
    EXPECT_EQ(GetIntegerValue(v), 0);
    EXPECT_EQ(GetDoubleValue(v), 0);
    EXPECT_FALSE(GetTimestampValue(v).has_value());
    EXPECT_EQ(GetStringValue(v), "");
    EXPECT_TRUE(GetBytesValue(v).empty());
    EXPECT_EQ(GetReferenceValue(v), "");
    EXPECT_EQ(GetMapValue(v), nullptr);
    EXPECT_EQ(GetArrayValue(v), nullptr);
  }
  // The getters do not convert between members: integer 1 is not read as true, and the unsigned 7
  // answers 0 from GetIntegerValue because it is stored as uint64_t, not as the integer member.
  EXPECT_FALSE(GetBooleanValue(one));
  EXPECT_EQ(GetIntegerValue(one), 1);
  EXPECT_EQ(GetIntegerValue(seven), 0);
  EXPECT_TRUE(std::holds_alternative<uint64_t>(seven->Value));
}

// GetTimestampValue answers a copy in an optional, so changing the copy leaves the stored value
// equal to t.
TEST(ValueGetters, TimestampIsACopyAndReferenceIsThePath) {
  Timestamp t{std::chrono::seconds(10)};
  auto v = NewTimestampValue(t);
  auto copy = GetTimestampValue(v);
  ASSERT_TRUE(copy.has_value());
  *copy += std::chrono::seconds(1);
  EXPECT_EQ(*GetTimestampValue(v), t);
  // A string value holds no timestamp, so the optional comes back empty rather than holding a zero
  // time.
  EXPECT_FALSE(GetTimestampValue(NewStringValue("x")).has_value());
  EXPECT_EQ(GetReferenceValue(NewReferenceValue("stores/s1/apps/a1")), "stores/s1/apps/a1");
}

// The null marker serializes to the JSON literal, and GetNullValue answers an engaged optional for
// it.
TEST(ValueGetters, NullMarkerJson) {
  EXPECT_EQ(Value_NullValue{}.MarshalJSON(), "null");
  EXPECT_TRUE(GetNullValue(NewNullValue()).has_value());
}

// Each record holds one member of its one-of; the getters for the other members answer their zero
// value, and a null record answers the zero value too.
TEST(OneOfGetters, OtherMemberAnswersZero) {
  DocumentTransform_FieldTransform t;
  t.TransformType =
      DocumentTransform_FieldTransform_AppendMissingElements{std::make_shared<ArrayValue>()};
  EXPECT_EQ(GetSetToServerValue(&t), DocumentTransform_FieldTransform_SERVER_VALUE_UNSPECIFIED);
  EXPECT_NE(GetAppendMissingElements(&t), nullptr);

  Write w;
  w.Operation = Write_Delete{"stores/s/c/d"};
  EXPECT_EQ(GetDelete(&w), "stores/s/c/d");
  EXPECT_EQ(GetUpdate(&w), nullptr);
  EXPECT_EQ(GetDelete(static_cast<const Write*>(nullptr)), "");

  BatchGetDocumentsResponse r;
  r.Result = BatchGetDocumentsResponse_Missing{"stores/s/c/x"};
  EXPECT_EQ(GetMissing(&r), "stores/s/c/x");
  EXPECT_EQ(GetFound(&r), nullptr);

  Precondition p;
  p.ConditionType = Precondition_Exists{true};
  EXPECT_TRUE(GetExists(&p));
  EXPECT_FALSE(GetUpdateTime(&p).has_value());

  // Enum wraps a copy of the constant in a new shared pointer.
  auto e = Enum(DocumentTransform_FieldTransform_REQUEST_TIME);
  EXPECT_EQ(*e, DocumentTransform_FieldTransform_REQUEST_TIME);
}

// Spot checks of the tables. The field-filter operator has only a name table; unary number 1 is
// unassigned, so the lookup count is 0.
TEST(EnumTables, Names) {
  EXPECT_EQ(StructuredQuery_FieldFilter_Operator_name.at(8), "IN");
  EXPECT_EQ(StructuredQuery_FieldFilter_Operator_name.at(10), "NOT_IN");
  EXPECT_EQ(StructuredQuery_UnaryFilter_Operator_name.count(1), 0u);
  EXPECT_EQ(StructuredQuery_UnaryFilter_Operator_value.at("IS_NOT_NULL"), 5);
  EXPECT_EQ(StructuredQuery_Direction_name.at(0), "DIRECTION_UNSPECIFIED");
  EXPECT_EQ(StructuredQuery_Direction_value.at("DESCENDING"), StructuredQuery_DESCENDING);
  EXPECT_EQ(StructuredQuery_CompositeFilter_Operator_value.at("OR"), 2);
  EXPECT_EQ(DocumentTransform_FieldTransform_ServerValue_name.at(1), "REQUEST_TIME");
  EXPECT_EQ(StructuredQuery_FindNearest_DistanceMeasure_value.at("DOT_PRODUCT"), 3);
  EXPECT_EQ(TargetChange_TargetChangeType_name.at(4), "RESET");
}

// The SkippedResults of each item is its index, so the order in which the stream hands items out
// can be checked.
TEST(Streams, HandOutInOrderThenEndOfStream) {
  std::vector<std::shared_ptr<RunQueryResponse>> items;
  for (int i = 0; i < 3; ++i) {
    items.push_back(std::make_shared<RunQueryResponse>());
    items.back()->SkippedResults = i;
  }
  auto stream = NewRunQueryClient(items);
  for (int i = 0; i < 3; ++i) {
    auto r = stream->Recv();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)->SkippedResults, i);
  }
  // Once drained, every further Recv keeps answering EndOfStream; two extra calls show it repeats
  // rather than failing differently.
  for (int i = 0; i < 2; ++i) {
    auto r = stream->Recv();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), EndOfStream());
  }
  // A stream with no items answers EndOfStream on its first Recv.
  auto empty = NewBatchGetDocumentsClient({});
  EXPECT_EQ(empty->Recv().error(), EndOfStream());
  EXPECT_EQ(IteratorDone().Message(), "no more items in iterator");
}

TEST(Status, TextAndDerivation) {
  base::Error nf = NewStatusError(Code::kNotFound, "\"stores/s/a/b\" not found");
  EXPECT_EQ(nf.Message(), "rpc error: code = NotFound desc = \"stores/s/a/b\" not found");
  // An OK code yields an empty error, which tests false.
  EXPECT_FALSE(NewStatusError(Code::kOK, "fine"));
  // A number with no name prints as "Code(" plus the number plus ")", here "Code(42)".
  EXPECT_EQ(CodeName(static_cast<Code>(42)), "Code(42)");

  struct Case {
    base::Error err;
    Code code;
    std::string message;
  };
  // The code is found through %w wrapping and inside a join, but the message is then the whole
  // outer text, not the inner description.
  base::Error wrapped = base::Errorf("operation '%s' failed: %w", "orvaneclient.Commit", nf);
  base::Error joined = base::Join({base::New("plain"), NewStatusError(Code::kAlreadyExists, "x")});
  const Case cases[] = {
      {base::Error(), Code::kOK, ""},
      {nf, Code::kNotFound, "\"stores/s/a/b\" not found"},
      {wrapped, Code::kNotFound, wrapped.Message()},
      {joined, Code::kAlreadyExists, joined.Message()},
      {base::New("boom"), Code::kUnknown, "boom"},
  };
  // An empty error maps to OK with an empty message; an error carrying no status maps to Unknown
  // with its own text.
  for (const Case& c : cases) {
    Status s = StatusFromError(c.err);
    EXPECT_EQ(s.code, c.code) << c.err.Message();
    EXPECT_EQ(s.message, c.message);
    EXPECT_EQ(CodeOf(c.err), c.code);
  }
}

}  // namespace
}  // namespace docstoredata
