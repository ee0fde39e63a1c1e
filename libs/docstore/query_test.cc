/*
 * Tests Query's conversion to a structured query and what its DocumentIterator does against the
 * test back end reached through the fixture's client_, ctx_ and backend_. Most tests build a query
 * from collection "c", convert it with the Proto helper and inspect its filters, orders, cursors,
 * limits and projection. The others store documents, run the query and compare the returned ids.
 * Builder errors are checked at the iterator's first Next. backend_->queries() records each
 * request actually sent, which shows how a limit-to-last query is rewritten.
 */
#include "libs/docstore/query.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "libs/docstore/collection_ref.h"
#include "libs/docstore/iterators.h"
#include "libs/docstore/snapshot.h"
#include "libs/docstore/testing_records_test.h"

namespace docstore {
namespace {

namespace dd = docstoredata;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A field filter's parts, for comparing.
struct FieldFilterParts {
  std::string path;
  dd::StructuredQuery_FieldFilter_Operator op;
};

// EXPECT_TRUE records a failure when the filter is not a field filter, and the empty parts
// returned then make the caller's comparisons fail instead of dereferencing a null filter.
FieldFilterParts PartsOf(const std::shared_ptr<dd::StructuredQuery_Filter>& f) {
  auto field = dd::GetFieldFilter(f);
  EXPECT_TRUE(field);
  if (!field) return {};
  return {field->Field->FieldPath, field->Op};
}

// Renders each order as path, a space, then the direction's enum name, e.g. "a DESCENDING", so
// whole order lists compare with ElementsAre.
std::vector<std::string> OrderTexts(const dd::StructuredQuery& q) {
  std::vector<std::string> out;
  for (const auto& o : q.OrderBy) {
    out.push_back(o->Field->FieldPath + " " + dd::StructuredQuery_Direction_name.at(o->Direction));
  }
  return out;
}

class QueryTest : public ClientTest {
 protected:
  // On a conversion error this records the failure and answers an empty StructuredQuery, so the
  // caller's field reads still have an object to work on.
  std::shared_ptr<dd::StructuredQuery> Proto(const Query& q) {
    auto sq = q.toProto();
    EXPECT_TRUE(sq.ok()) << sq.error().Message();
    return sq.ok() ? *sq : std::make_shared<dd::StructuredQuery>();
  }
  // Only meaningful where conversion is expected to fail; it gives the error's message text.
  std::string ProtoError(const Query& q) { return q.toProto().error().Message(); }

  // Stores documents c/d1..d3 with a = 1, 2, 3.
  void StoreThree() {
    // ASSERT_TRUE inside a void helper only leaves the helper, so a test calling StoreThree
    // continues even after a failed Create.
    for (int i = 1; i <= 3; ++i) {
      ASSERT_TRUE(coll_.Doc("d" + std::to_string(i))
                      .Create(ctx_, std::map<std::string, fields::Any>{{"a", int64_t{i}}})
                      .ok());
    }
  }

  // Maps snapshots to their document ids in result order; on an error it records the failure and
  // answers an empty list.
  std::vector<std::string> Ids(
      const base::Result<std::vector<std::shared_ptr<const DocumentSnapshot>>>& snaps) {
    std::vector<std::string> out;
    EXPECT_TRUE(snaps.ok()) << snaps.error().Message();
    if (!snaps.ok()) return out;
    for (const auto& s : *snaps) out.push_back(s->Ref.ID());
    return out;
  }

  // The snapshot is answered even when Get reported an error, so callers check it with ASSERT_TRUE
  // before using it.
  std::shared_ptr<const DocumentSnapshot> Snapshot(const std::string& id) {
    auto got = coll_.Doc(id).Get(ctx_);
    EXPECT_FALSE(got.err) << got.err.Message();
    return got.snapshot;
  }

  // Every query in these tests starts from collection "c", whose full name appears in requests as
  // "stores/s1/c".
  CollectionRef coll_ = client_.Collection("c");
};

// The query is deployment_id == "d1" AND (private == false OR policy_principals array-contains-any
// [user:u, group:g]). The AND keeps the Where filter first and the OrFilter second, nested as its
// own OR composite.
TEST_F(QueryTest, StorageApiFilterShape) {
  Query q = coll_.Where("deployment_id", "==", "d1")
                .WhereEntity(OrFilter({std::make_shared<PropertyFilter>("private", "==", false),
                                       std::make_shared<PropertyFilter>(
                                           "policy_principals", "array-contains-any",
                                           std::vector<std::string>{"user:u", "group:g"})}));
  auto sq = Proto(q);
  auto all = dd::GetCompositeFilter(sq->Where);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Op, dd::StructuredQuery_CompositeFilter_AND);
  ASSERT_EQ(all->Filters.size(), 2u);
  EXPECT_EQ(PartsOf(all->Filters[0]).path, "deployment_id");
  EXPECT_EQ(PartsOf(all->Filters[0]).op, dd::StructuredQuery_FieldFilter_EQUAL);
  EXPECT_EQ(dd::GetStringValue(dd::GetFieldFilter(all->Filters[0])->Value), "d1");
  auto any = dd::GetCompositeFilter(all->Filters[1]);
  ASSERT_TRUE(any);
  EXPECT_EQ(any->Op, dd::StructuredQuery_CompositeFilter_OR);
  ASSERT_EQ(any->Filters.size(), 2u);
  EXPECT_EQ(PartsOf(any->Filters[0]).path, "private");
  EXPECT_FALSE(dd::GetBooleanValue(dd::GetFieldFilter(any->Filters[0])->Value));
  EXPECT_EQ(PartsOf(any->Filters[1]).op, dd::StructuredQuery_FieldFilter_ARRAY_CONTAINS_ANY);
  auto principals = dd::GetArrayValue(dd::GetFieldFilter(any->Filters[1])->Value);
  ASSERT_TRUE(principals);
  EXPECT_EQ(principals->Values.size(), 2u);
  EXPECT_THAT(sq->From, ::testing::SizeIs(1));
  EXPECT_EQ(sq->From[0]->CollectionId, "c");
}

TEST_F(QueryTest, StorageApiFilterFindsTheRightDocuments) {
  using Doc = std::map<std::string, fields::Any>;
  struct Stored {
    std::string id;
    Doc data;
  } docs[] = {
      {"mine", Doc{{"deployment_id", "d1"},
                   {"private", true},
                   {"policy_principals", std::vector<std::string>{"user:u"}}}},
      {"public", Doc{{"deployment_id", "d1"},
                     {"private", false},
                     {"policy_principals", std::vector<std::string>{}}}},
      {"other_deployment", Doc{{"deployment_id", "d2"}, {"private", false}}},
      {"someone_elses", Doc{{"deployment_id", "d1"},
                            {"private", true},
                            {"policy_principals", std::vector<std::string>{"user:x"}}}},
  };
  for (const Stored& d : docs) ASSERT_TRUE(coll_.Doc(d.id).Create(ctx_, d.data).ok()) << d.id;
  Query q = coll_.Where("deployment_id", "==", "d1")
                .WhereEntity(OrFilter({std::make_shared<PropertyFilter>("private", "==", false),
                                       std::make_shared<PropertyFilter>(
                                           "policy_principals", "array-contains-any",
                                           std::vector<std::string>{"user:u", "group:g"})}));
  // "mine" passes through the principal user:u, and "public" through private == false.
  // "other_deployment" fails the deployment check, and "someone_elses" is private with only
  // user:x. With no order given, results come back sorted by id.
  EXPECT_THAT(Ids(q.Documents(ctx_).GetAll()), ElementsAre("mine", "public"));
  // No builder at all: every document, by id.
  EXPECT_THAT(Ids(coll_.Documents(ctx_).GetAll()),
              ElementsAre("mine", "other_deployment", "public", "someone_elses"));
}

// A single filter is sent bare, without an AND wrapper, and a query without filters has no Where
// at all.
TEST_F(QueryTest, OneFilterStandsAloneAndNoFilterGivesNoWhere) {
  auto one = Proto(coll_.Where("a", "in", 5));
  EXPECT_EQ(PartsOf(one->Where).op, dd::StructuredQuery_FieldFilter_IN);
  EXPECT_EQ(dd::GetIntegerValue(dd::GetFieldFilter(one->Where)->Value), 5);
  EXPECT_FALSE(Proto(coll_.query())->Where);
}

// Null compared with == or != and NaN, whether double or float, become unary filters on field "a"
// instead of field filters.
TEST_F(QueryTest, NullAndNaNBecomeUnaryFilters) {
  struct Case {
    fields::Any value;
    std::string op;
    dd::StructuredQuery_UnaryFilter_Operator want;
  } cases[] = {
      {fields::Any(), "==", dd::StructuredQuery_UnaryFilter_IS_NULL},
      {fields::Any(), "!=", dd::StructuredQuery_UnaryFilter_IS_NOT_NULL},
      {std::nan(""), "==", dd::StructuredQuery_UnaryFilter_IS_NAN},
      {std::nanf(""), "!=", dd::StructuredQuery_UnaryFilter_IS_NOT_NAN},
  };
  for (const Case& c : cases) {
    auto unary = dd::GetUnaryFilter(Proto(coll_.Where("a", c.op, c.value))->Where);
    ASSERT_TRUE(unary);
    EXPECT_EQ(unary->Op, c.want);
    EXPECT_EQ(dd::GetField(unary)->FieldPath, "a");
  }
}

// A later successful builder, as the OrderBy after the bad path, leaves the parked error in place.
// Query() has no collection at all.
TEST_F(QueryTest, BuilderErrorsArriveAtTheFirstNext) {
  struct Case {
    Query q;
    std::string want;
  } cases[] = {
      {coll_.Where("a", "=>", 1), "docstore: invalid operator \"=>\""},
      {coll_.Where("a", "<", fields::Any()),
       "docstore: must use '==' or '!=' when comparing <nil>"},
      {coll_.Where("a.b[0]", "==", 1).OrderBy("a", Asc),
       "docstore: \"a.b[0]\" contains an invalid rune (one of ~*/[])"},
      {coll_.OrderBy("a..b", Asc), "docstore: empty component in field path"},
      {coll_.WherePath(FieldPath{}, "==", 1), "docstore: empty field path"},
      {coll_.Select({"ok", "bad/path"}),
       "docstore: \"bad/path\" contains an invalid rune (one of ~*/[])"},
      {coll_.StartAt({}), "docstore: StartAt/StartAfter must be called with at least one value"},
      {coll_.EndBefore({}), "docstore: EndAt/EndBefore must be called with at least one value"},
      {coll_.OrderBy("a", Asc).StartAt({1, 2}),
       "docstore: number of field values in StartAt/StartAfter/EndAt/EndBefore does not match "
       "number of OrderBy fields"},
      {coll_.WithRunOptions({nullptr}), "docstore: RunOption cannot be nil"},
      {Query(), "docstore: query created without CollectionRef"},
  };
  for (Case& c : cases) {
    DocumentIterator it = c.q.Documents(ctx_);
    EXPECT_EQ(it.Next().error().Message(), c.want);
    EXPECT_EQ(it.Next().error().Message(), c.want);  // sticky
  }
  // Each error is reported before anything is sent, so the back end sees no request.
  EXPECT_THAT(backend_->queries(), IsEmpty());
}

// Values for a document-id order become full reference names, e.g. "doc7" gives
// "stores/s1/c/doc7", and a DocumentRef gives its own path. A non-string value fails conversion.
TEST_F(QueryTest, DocumentIdCursorValues) {
  Query by_id = coll_.OrderBy(DocumentID, Asc);
  auto sq = Proto(by_id.StartAt({"doc7"}));
  ASSERT_TRUE(sq->StartAt);
  EXPECT_EQ(dd::GetReferenceValue(sq->StartAt->Values[0]), "stores/s1/c/doc7");
  // StartAt includes its bound, so Before is true; EndAt includes its bound, so Before is false.
  EXPECT_TRUE(sq->StartAt->Before);
  auto ref = Proto(by_id.EndAt({coll_.Doc("d9")}));
  EXPECT_EQ(dd::GetReferenceValue(ref->EndAt->Values[0]), "stores/s1/c/d9");
  EXPECT_FALSE(ref->EndAt->Before);
  EXPECT_THAT(ProtoError(by_id.StartAt({int64_t{7}})),
              ::testing::StartsWith("docstore: expected doc ID for DocumentID field, got "));
}

// 3000000000 exceeds INT32_MAX (2147483647), so the limit is clamped to it. A negative limit
// passes conversion unchanged and is rejected by the back end at the first Next.
TEST_F(QueryTest, LimitsAndOffsetsAreNarrowed) {
  EXPECT_EQ(Proto(coll_.Limit(3000000000))->Limit, std::numeric_limits<int32_t>::max());
  EXPECT_EQ(Proto(coll_.Offset(7))->Offset, 7);
  Query negative = coll_.Limit(-1);
  EXPECT_EQ(Proto(negative)->Limit, -1);
  EXPECT_EQ(negative.Documents(ctx_).Next().error().Message(),
            "operation 'orvaneclient.RunQuery' failed: limit must be non-negative, got -1");
}

// Both a and b are built from base; base keeps no filter and a gains no order from b's chain.
TEST_F(QueryTest, BuildersNeverChangeTheQueryTheyStartFrom) {
  Query base = coll_.query();
  Query a = base.Where("a", "==", 1);
  Query b = base.Where("b", "==", 2).OrderBy("b", Desc);
  EXPECT_EQ(PartsOf(Proto(a)->Where).path, "a");
  EXPECT_EQ(PartsOf(Proto(b)->Where).path, "b");
  EXPECT_FALSE(Proto(base)->Where);
  EXPECT_THAT(Proto(a)->OrderBy, IsEmpty());
}

TEST_F(QueryTest, CursorsFromValues) {
  // toProto does not report the parked empty-arguments error, so the proto simply has no cursor;
  // run, the same call fails at Next as in the builder-error test.
  EXPECT_FALSE(Proto(coll_.StartAfter({}))->StartAt);  // no arguments: no cursor
  auto sq = Proto(coll_.OrderBy("a", Asc).StartAfter({1}).StartAt({2}).EndBefore({5}));
  EXPECT_EQ(dd::GetIntegerValue(sq->StartAt->Values[0]), 2);  // the second start replaced the first
  EXPECT_TRUE(sq->StartAt->Before);
  EXPECT_TRUE(sq->EndAt->Before);
}

// A snapshot cursor takes one value per order from the snapshot and appends a document-id order,
// in the last order's direction, for the snapshot's reference.
TEST_F(QueryTest, CursorsFromSnapshots) {
  StoreThree();
  auto d2 = Snapshot("d2");
  ASSERT_TRUE(d2);
  EXPECT_EQ(ProtoError(coll_.StartAt({d2, 1})),
            "docstore: a document snapshot must be the only argument to StartAt");

  auto desc = Proto(coll_.OrderBy("a", Desc).StartAfter({d2}));
  EXPECT_THAT(OrderTexts(*desc), ElementsAre("a DESCENDING", "__name__ DESCENDING"));
  ASSERT_EQ(desc->StartAt->Values.size(), 2u);
  EXPECT_EQ(dd::GetIntegerValue(desc->StartAt->Values[0]), 2);
  EXPECT_EQ(dd::GetReferenceValue(desc->StartAt->Values[1]), "stores/s1/c/d2");
  EXPECT_FALSE(desc->StartAt->Before);

  // An inequality filter with no order first derives an ascending order on its field. An equality
  // filter derives none, leaving only __name__.
  auto filtered = Proto(coll_.Where("a", ">", 3).StartAt({d2}));
  EXPECT_THAT(OrderTexts(*filtered), ElementsAre("a ASCENDING", "__name__ ASCENDING"));
  auto plain = Proto(coll_.Where("a", "==", 3).EndAt({d2}));
  EXPECT_THAT(OrderTexts(*plain), ElementsAre("__name__ ASCENDING"));

  // Descending by a gives d3 (3), d2 (2), d1 (1); starting after d2 leaves only d1.
  EXPECT_THAT(Ids(coll_.OrderBy("a", Desc).StartAfter({d2}).Documents(ctx_).GetAll()),
              ElementsAre("d1"));

  // A snapshot from collection "c" is refused on another collection's query, and ordering by a
  // field the snapshot lacks fails too.
  EXPECT_EQ(ProtoError(client_.Collection("other").OrderBy(DocumentID, Asc).StartAt({d2})),
            "docstore: document snapshot for stores/s1/c passed to query on stores/s1/other");
  EXPECT_EQ(ProtoError(coll_.OrderBy("missing", Asc).StartAt({d2})),
            "docstore: no field \"missing\"");
}

// Next fails without ending the iterator, so GetAll still works afterwards. The request sent flips
// ascending to descending with limit 2, getting d3 then d2. GetAll answers d2, d3, in the caller's
// ascending order.
TEST_F(QueryTest, LimitToLast) {
  StoreThree();
  Query q = coll_.OrderBy("a", Asc).LimitToLast(2);
  DocumentIterator it = q.Documents(ctx_);
  EXPECT_EQ(it.Next().error().Message(),
            "docstore: queries that include limitToLast constraints cannot be streamed. Use "
            "DocumentIterator.GetAll() instead");
  EXPECT_THAT(Ids(it.GetAll()), ElementsAre("d2", "d3"));
  const dd::RunQueryRequest sent = backend_->queries().back();
  EXPECT_THAT(OrderTexts(*dd::GetStructuredQuery(&sent)), ElementsAre("a DESCENDING"));
  EXPECT_EQ(dd::GetStructuredQuery(&sent)->Limit, 2);
  EXPECT_THAT(OrderTexts(*Proto(q)), ElementsAre("a ASCENDING"));  // the caller's query is intact

  // With a start cursor the bounds swap sides: StartAt x becomes EndAt x.
  EXPECT_THAT(Ids(coll_.OrderBy("a", Asc).StartAt({2}).LimitToLast(5).Documents(ctx_).GetAll()),
              ElementsAre("d2", "d3"));
  // Descending with EndAt 2 and limit 5 yields d3, d2, answered as d2, d3; the end cursor keeps
  // Before false, so d2 itself is included.
  const dd::RunQueryRequest swapped = backend_->queries().back();
  auto sq = dd::GetStructuredQuery(&swapped);
  EXPECT_FALSE(sq->StartAt);
  ASSERT_TRUE(sq->EndAt);
  EXPECT_FALSE(sq->EndAt->Before);
}

// Metrics are refused before the end. After GetAll with no metrics in any answer they are an empty
// optional, and a second GetAll answers Done().
TEST_F(QueryTest, IteratorLifecycle) {
  StoreThree();
  DocumentIterator it = coll_.Documents(ctx_);
  EXPECT_EQ(it.ExplainMetrics().error().Message(),
            "docstore: ExplainMetrics are available only after the iterator reaches the end");
  EXPECT_THAT(Ids(it.GetAll()), ElementsAre("d1", "d2", "d3"));
  auto metrics = it.ExplainMetrics();
  ASSERT_TRUE(metrics.ok());
  EXPECT_FALSE(*metrics);
  EXPECT_EQ(it.GetAll().error(), Done());

  // A streamed iterator yields d1 first, with its parent at stores/s1/c. After Stop, Next answers
  // Done().
  DocumentIterator streamed = coll_.Documents(ctx_);
  auto first = streamed.Next();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)->Ref.ID(), "d1");
  EXPECT_EQ((*first)->Ref.Parent().Path(), "stores/s1/c");
  streamed.Stop();
  EXPECT_EQ(streamed.Next().error(), Done());
}

// Selecting only "title" returns that field, so n stays 0 after DataTo. An empty Select projects
// just "__name__", returning document names without fields.
TEST_F(QueryTest, Projection) {
  ASSERT_TRUE(coll_.Doc("d").Create(ctx_, App{.title = "t", .description = "x", .n = 4}).ok());
  auto snaps = coll_.Select({"title"}).Documents(ctx_).GetAll();
  ASSERT_TRUE(snaps.ok());
  ASSERT_EQ(snaps->size(), 1u);
  App app;
  ASSERT_FALSE((*snaps)[0]->DataTo(&app));
  EXPECT_EQ(app.title, "t");
  EXPECT_EQ(app.n, 0);
  auto names_only = Proto(coll_.Select({}));
  ASSERT_TRUE(names_only->Select);
  EXPECT_EQ(names_only->Select->Fields[0]->FieldPath, "__name__");
}

// A partition count of 0 is refused; 1 answers the group query ordered by __name__ ascending over
// all descendants. 4 fails with the not-implemented error.
TEST_F(QueryTest, PartitionedQueries) {
  CollectionGroupRef group = client_.CollectionGroup("c");
  EXPECT_EQ(group.GetPartitionedQueries(ctx_, 0).error().Message(),
            "a positive partitionCount must be provided");
  auto one = group.GetPartitionedQueries(ctx_, 1);
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->size(), 1u);
  auto sq = Proto((*one)[0]);
  EXPECT_THAT(OrderTexts(*sq), ElementsAre("__name__ ASCENDING"));
  EXPECT_TRUE(sq->From[0]->AllDescendants);
  auto four = group.GetPartitionedQueries(ctx_, 4);
  EXPECT_EQ(four.error().Message(), "GetPartitions: not implemented");
}

}  // namespace
}  // namespace docstore
