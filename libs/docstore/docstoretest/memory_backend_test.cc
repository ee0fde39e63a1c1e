/*
 * Tests that drive MemoryBackend only through its public Client methods, then check both its
 * answers and the documents it keeps. Small builders (Update, Delete, Commit, FieldFilter) put
 * together docstoredata writes and filters, so each test reads as a short list of requests. Every
 * TEST_F gets a fresh fixture back end for store "s1", whose full paths all start with
 * "stores/s1". The cases cover write preconditions and parent rules, all-or-nothing commits,
 * deletes below a document, masks and request-time transforms, per-write batch status, listing,
 * query evaluation and service field path parsing. Many checks compare exact error texts or codes,
 * so those must match what the back end produces.
 */
#include "libs/docstore/docstoretest/memory_backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace docstoretest {
namespace {

namespace dd = docstoredata;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Builds an update of one document. When `exists` is given it becomes an Exists precondition:
// false means the document must not exist yet, true means it must exist. The mask is attached only
// when has_mask is true, so an empty mask stays distinct from no mask at all.
std::shared_ptr<dd::Write> Update(const std::string& path, dd::ValueMap fields,
                                  std::optional<bool> exists = std::nullopt,
                                  std::vector<std::string> mask = {}, bool has_mask = false) {
  auto w = std::make_shared<dd::Write>();
  auto doc = std::make_shared<dd::Document>();
  doc->Name = path;
  doc->Fields = std::move(fields);
  w->Operation = dd::Write_Update{doc};
  if (exists) {
    w->CurrentDocument = std::make_shared<dd::Precondition>();
    w->CurrentDocument->ConditionType = dd::Precondition_Exists{*exists};
  }
  if (has_mask) w->UpdateMask = std::make_shared<dd::DocumentMask>(dd::DocumentMask{mask});
  return w;
}

std::shared_ptr<dd::Write> Delete(const std::string& path) {
  auto w = std::make_shared<dd::Write>();
  w->Operation = dd::Write_Delete{path};
  return w;
}

// Sends the single write in its own commit to "stores/s1" and keeps only the error, so a test can
// ASSERT_FALSE on success.
base::Error Commit(MemoryBackend& b, std::shared_ptr<dd::Write> w) {
  return b.Commit(base::Background(), dd::CommitRequest{"stores/s1", {std::move(w)}, {}}).error();
}

class MemoryBackendTest : public ::testing::Test {
 protected:
  MemoryBackend b_{"s1"};
};

// After a1 is created, each case must fail: a second create of a1, writes under apps/zz (which
// does not exist) with and without a precondition, and a must-exist update of the missing a2. The
// final Paths check shows that none of the failed writes left a document behind.
TEST_F(MemoryBackendTest, WriteRulesAndTheirFailures) {
  ASSERT_FALSE(Commit(b_, Update("stores/s1/apps/a1", {{"n", dd::NewIntegerValue(1)}}, false)));
  struct Case {
    std::shared_ptr<dd::Write> write;
    std::string want;
  } cases[] = {
      {Update("stores/s1/apps/a1", {}, false),
       "operation 'orvaneclient.Commit' failed: rpc error: code = AlreadyExists desc = document "
       "already exists"},
      {Update("stores/s1/apps/zz/pages/p1", {}, false),
       "operation 'orvaneclient.Commit' failed: rpc error: code = InvalidArgument desc = "
       "non-existent parent document"},
      {Update("stores/s1/apps/zz/pages/p1", {}),
       "operation 'orvaneclient.Commit' failed: rpc error: code = InvalidArgument desc = "
       "non-existent parent document"},
      {Update("stores/s1/apps/a2", {}, true, {}, true),
       "operation 'orvaneclient.Commit' failed: rpc error: code = NotFound desc = document not "
       "found: stores/s1/apps/a2"},
  };
  // Whole messages are compared, including the "operation 'orvaneclient.Commit' failed" prefix, so
  // the error wrapping is part of what is checked.
  for (const Case& c : cases) EXPECT_EQ(Commit(b_, c.write).Message(), c.want);
  EXPECT_THAT(b_.Paths(), ElementsAre("stores/s1/apps/a1"));
}

// Both writes create a1 in one commit. The second fails against the first, and because a commit
// applies all of its writes or none, the store stays empty even though the first write alone would
// succeed.
TEST_F(MemoryBackendTest, CommitIsAllOrNothing) {
  dd::CommitRequest req{
      "stores/s1",
      {Update("stores/s1/apps/a1", {}, false), Update("stores/s1/apps/a1", {}, false)},
      {}};
  EXPECT_FALSE(b_.Commit(base::Background(), req).ok());
  EXPECT_THAT(b_.Paths(), IsEmpty());
}

// "a10" starts with the string "a1" but is not below it as a path. The delete must remove a1
// together with p1 and w1 under it, and keep a10.
TEST_F(MemoryBackendTest, DeleteRemovesEverythingBelow) {
  for (const char* p : {"stores/s1/apps/a1", "stores/s1/apps/a1/pages/p1",
                        "stores/s1/apps/a1/pages/p1/widgets/w1", "stores/s1/apps/a10"}) {
    ASSERT_FALSE(Commit(b_, Update(p, {}, false))) << p;
  }
  ASSERT_FALSE(Commit(b_, Delete("stores/s1/apps/a1")));
  EXPECT_THAT(b_.Paths(), ElementsAre("stores/s1/apps/a10"));
}

// The second write masks "a.b" and "x". a.b takes the new 9, and x is cleared because the masked
// field is absent from the new data. a.c lies outside the mask and keeps 2.
TEST_F(MemoryBackendTest, MaskClearsThenSetsAndServerTimeIsSet) {
  dd::ValueMap nested = {{"b", dd::NewIntegerValue(1)}, {"c", dd::NewIntegerValue(2)}};
  ASSERT_FALSE(
      Commit(b_, Update("stores/s1/apps/a1",
                        {{"a", dd::NewMapValue(nested)}, {"x", dd::NewStringValue("x")}}, false)));
  auto w = Update("stores/s1/apps/a1", {{"a", dd::NewMapValue({{"b", dd::NewIntegerValue(9)}})}},
                  true, {"a.b", "x"}, true);
  auto t = std::make_shared<dd::DocumentTransform_FieldTransform>();
  // The backquotes make one component whose name contains a space. The stored field is therefore
  // "update time", not a nested path.
  t->FieldPath = "`update time`";
  t->TransformType = dd::DocumentTransform_FieldTransform_SetToServerValue{
      dd::DocumentTransform_FieldTransform_REQUEST_TIME};
  w->UpdateTransforms.push_back(t);
  ASSERT_FALSE(Commit(b_, w));
  auto doc = b_.Stored("stores/s1/apps/a1");
  ASSERT_TRUE(doc);
  auto a = dd::GetMapValue(doc->Fields.at("a"));
  EXPECT_EQ(dd::GetIntegerValue(a->Fields.at("b")), 9);
  EXPECT_EQ(dd::GetIntegerValue(a->Fields.at("c")), 2);
  EXPECT_EQ(doc->Fields.count("x"), 0u);
  // The transformed field must hold exactly the commit time that became UpdateTime. That time must
  // be later than CreateTime, since each commit takes a later time than the one before.
  EXPECT_EQ(dd::GetTimestampValue(doc->Fields.at("update time")), doc->UpdateTime);
  EXPECT_LT(*doc->CreateTime, *doc->UpdateTime);
}

// Only request-time transforms are handled. An increment must fail with Unimplemented and must not
// be silently applied or dropped.
TEST_F(MemoryBackendTest, UnsupportedTransformFails) {
  auto w = Update("stores/s1/apps/a1", {});
  auto t = std::make_shared<dd::DocumentTransform_FieldTransform>();
  t->FieldPath = "n";
  t->TransformType = dd::DocumentTransform_FieldTransform_Increment{dd::NewIntegerValue(1)};
  w->UpdateTransforms.push_back(t);
  EXPECT_EQ(dd::CodeOf(Commit(b_, w)), dd::Code::kUnimplemented);
}

// Unlike Commit, BatchWrite succeeds as a whole and answers one status and one write result per
// write, in request order. Index 0 fails because a1 exists, index 1 creates a2, and index 2 fails
// for its missing parent.
TEST_F(MemoryBackendTest, BatchWriteReportsEachWriteOnItsOwn) {
  ASSERT_FALSE(Commit(b_, Update("stores/s1/apps/a1", {}, false)));
  dd::BatchWriteRequest req{
      "stores/s1",
      {Update("stores/s1/apps/a1", {}, false), Update("stores/s1/apps/a2", {}, false),
       Update("stores/s1/apps/no/pages/p", {}, false)},
      {}};
  auto resp = b_.BatchWrite(base::Background(), req);
  ASSERT_TRUE(resp.ok());
  ASSERT_EQ((*resp)->Status.size(), 3u);
  EXPECT_EQ((*resp)->Status[0]->code, dd::Code::kAlreadyExists);
  EXPECT_EQ((*resp)->Status[0]->message, "document already exists");
  EXPECT_EQ((*resp)->Status[1]->code, dd::Code::kOK);
  EXPECT_TRUE((*resp)->WriteResults[1]->UpdateTime);
  EXPECT_EQ((*resp)->Status[2]->code, dd::Code::kInvalidArgument);
  // The expected texts differ in form: the AlreadyExists status is the bare text, while the parent
  // failure carries the full operation prefix.
  EXPECT_EQ((*resp)->Status[2]->message,
            "operation 'orvaneclient.BatchWrite' failed: rpc error: code = InvalidArgument desc = "
            "non-existent parent document");
  EXPECT_FALSE((*resp)->WriteResults[2]->UpdateTime);
}

// Writes without preconditions create these documents. a/1/c/9 lies below a/1, so "c" must not be
// listed as a collection of the store.
TEST_F(MemoryBackendTest, ListingCollectionsAndDocuments) {
  for (const char* p : {"stores/s1/b/1", "stores/s1/a/2", "stores/s1/a/1", "stores/s1/a/1/c/9"}) {
    ASSERT_FALSE(Commit(b_, Update(p, {{"f", dd::NewIntegerValue(1)}}))) << p;
  }
  auto ids = b_.ListCollectionIds(base::Background(), {"stores/s1"});
  std::vector<std::string> got;
  for (auto id = ids->Next(); id.ok(); id = ids->Next()) got.push_back(*id);
  // Collection ids come back sorted, even though "b" was written first.
  EXPECT_THAT(got, ElementsAre("a", "b"));
  // Once the items run out, Next answers IteratorDone and not some other error.
  EXPECT_EQ(ids->Next().error(), dd::IteratorDone());

  dd::ListDocumentsRequest req;
  req.Parent = "stores/s1";
  req.CollectionId = "a";
  // An empty mask projects away every field, so listed documents keep their names but have no
  // fields.
  req.Mask = std::make_shared<dd::DocumentMask>();
  auto docs = b_.ListDocuments(base::Background(), req);
  auto first = docs->Next();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)->Name, "stores/s1/a/1");
  EXPECT_THAT((*first)->Fields, IsEmpty());
  EXPECT_EQ((*docs->Next())->Name, "stores/s1/a/2");
  EXPECT_EQ(docs->Next().error(), dd::IteratorDone());
}

// Wraps a single comparison of field `path` against `v` by `op` into the filter shape that
// StructuredQuery.Where expects.
std::shared_ptr<dd::StructuredQuery_Filter> FieldFilter(const std::string& path,
                                                        dd::StructuredQuery_FieldFilter_Operator op,
                                                        std::shared_ptr<dd::Value> v) {
  auto f = std::make_shared<dd::StructuredQuery_Filter>();
  f->FilterType =
      dd::StructuredQuery_Filter_FieldFilter{std::make_shared<dd::StructuredQuery_FieldFilter>(
          dd::StructuredQuery_FieldFilter{std::make_shared<dd::StructuredQuery_FieldReference>(
                                              dd::StructuredQuery_FieldReference{path}),
                                          op, std::move(v)})};
  return f;
}

TEST_F(MemoryBackendTest, QueryFiltersOrdersCursorsAndLimits) {
  // n = i % 3 gives d1:1, d2:2, d3:0, d4:1, d5:2. tags holds "odd" for odd i and "even" for even
  // i.
  for (int i = 1; i <= 5; ++i) {
    ASSERT_FALSE(Commit(
        b_, Update("stores/s1/c/d" + std::to_string(i),
                   {{"n", dd::NewIntegerValue(i % 3)},
                    {"tags", dd::NewArrayValue({dd::NewStringValue(i % 2 ? "odd" : "even")})}})));
  }
  // Returns the document ids with the "stores/s1/c/" prefix stripped. If RunQuery refuses the
  // query, it returns a one-item list holding the error message, so both outcomes can be checked
  // with ElementsAre.
  auto run = [&](const dd::StructuredQuery& q) {
    dd::RunQueryRequest req;
    req.Parent = "stores/s1";
    req.QueryType = dd::RunQueryRequest_StructuredQuery{std::make_shared<dd::StructuredQuery>(q)};
    std::vector<std::string> names;
    auto stream = b_.RunQuery(base::Background(), req);
    if (!stream.ok()) return std::vector<std::string>{stream.error().Message()};
    for (auto r = (*stream)->Recv(); r.ok(); r = (*stream)->Recv()) {
      names.push_back((*r)->Document->Name.substr(std::string("stores/s1/c/").size()));
    }
    return names;
  };
  auto base_query = [] {
    dd::StructuredQuery q;
    q.From = {std::make_shared<dd::StructuredQuery_CollectionSelector>(
        dd::StructuredQuery_CollectionSelector{"c", false})};
    return q;
  };
  auto order = [](const std::string& path, dd::StructuredQuery_Direction dir) {
    return std::make_shared<dd::StructuredQuery_Order>(
        dd::StructuredQuery_Order{std::make_shared<dd::StructuredQuery_FieldReference>(
                                      dd::StructuredQuery_FieldReference{path}),
                                  dir});
  };

  dd::StructuredQuery all = base_query();
  // With no OrderBy, results come in document path order.
  EXPECT_THAT(run(all), ElementsAre("d1", "d2", "d3", "d4", "d5"));

  dd::StructuredQuery eq = base_query();
  eq.Where = FieldFilter("n", dd::StructuredQuery_FieldFilter_EQUAL, dd::NewIntegerValue(1));
  EXPECT_THAT(run(eq), ElementsAre("d1", "d4"));

  dd::StructuredQuery contains = base_query();
  contains.Where = FieldFilter("tags", dd::StructuredQuery_FieldFilter_ARRAY_CONTAINS_ANY,
                               dd::NewArrayValue({dd::NewStringValue("even")}));
  // ARRAY_CONTAINS_ANY with ["even"] matches the documents whose tags array holds "even", which
  // are d2 and d4.
  EXPECT_THAT(run(contains), ElementsAre("d2", "d4"));

  dd::StructuredQuery either = base_query();
  auto or_filter = std::make_shared<dd::StructuredQuery_Filter>();
  or_filter->FilterType = dd::StructuredQuery_Filter_CompositeFilter{
      std::make_shared<dd::StructuredQuery_CompositeFilter>(dd::StructuredQuery_CompositeFilter{
          dd::StructuredQuery_CompositeFilter_OR,
          {FieldFilter("n", dd::StructuredQuery_FieldFilter_EQUAL, dd::NewIntegerValue(0)),
           FieldFilter("__name__", dd::StructuredQuery_FieldFilter_EQUAL,
                       dd::NewReferenceValue("stores/s1/c/d5"))}})};
  either.Where = or_filter;
  // "__name__" compares the document path with a reference value. The OR joins d3 (n == 0) with d5
  // (matched by name).
  EXPECT_THAT(run(either), ElementsAre("d3", "d5"));

  // n descending, then id ascending: d3(0) sorts last; start after d2's position (n=2).
  dd::StructuredQuery ordered = base_query();
  ordered.OrderBy = {order("n", dd::StructuredQuery_DESCENDING)};
  EXPECT_THAT(run(ordered), ElementsAre("d2", "d5", "d1", "d4", "d3"));
  // A cursor whose flag is false sits just after the matching values. As a start it skips both
  // documents with n == 2, d2 and d5, not only d2.
  ordered.StartAt = std::make_shared<dd::Cursor>(dd::Cursor{{dd::NewIntegerValue(2)}, false});
  EXPECT_THAT(run(ordered), ElementsAre("d1", "d4", "d3"));
  // As an end, the same flag keeps the documents with n == 1 and drops d3 (n == 0).
  ordered.EndAt = std::make_shared<dd::Cursor>(dd::Cursor{{dd::NewIntegerValue(1)}, false});
  EXPECT_THAT(run(ordered), ElementsAre("d1", "d4"));
  // The offset counts from the cursor-bounded results, so skipping one of d1, d4 leaves d4.
  ordered.Offset = 1;
  EXPECT_THAT(run(ordered), ElementsAre("d4"));

  dd::StructuredQuery limited = base_query();
  limited.Limit = 2;
  EXPECT_THAT(run(limited), ElementsAre("d1", "d2"));
  // A negative limit is refused before any document is read, and the message carries the RunQuery
  // operation prefix.
  limited.Limit = -1;
  EXPECT_THAT(run(limited), ElementsAre("operation 'orvaneclient.RunQuery' failed: limit must be "
                                        "non-negative, got -1"));

  dd::StructuredQuery missing_field = base_query();
  missing_field.OrderBy = {order("absent", dd::StructuredQuery_ASCENDING)};
  // Documents without an order-by field are left out of the results. Since no document has
  // "absent", nothing comes back.
  EXPECT_THAT(run(missing_field), IsEmpty());
}

TEST(ParseServicePathTest, Forms) {
  // Backquotes quote a component that contains dots, and a backslash escapes a backquote inside
  // the quotes.
  EXPECT_THAT(ParseServicePath("a.b"), ElementsAre("a", "b"));
  EXPECT_THAT(ParseServicePath("`a.b`.x"), ElementsAre("a.b", "x"));
  EXPECT_THAT(ParseServicePath("`x\\`y`"), ElementsAre("x`y"));
}

}  // namespace
}  // namespace docstoretest
