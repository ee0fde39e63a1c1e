/*
 * Tests the read operations against a scripted database that records each statement with its
 * parameters, answers through the test's answer function and keeps the logged summaries. Node
 * builds the stored properties of a document in collection c below store s1, DocRow wraps them in
 * the doc column the reads expect, and Drain pulls an iterator up to its first error. Each test
 * checks exact statement text and parameters, how rows become documents, responses or ids, and how
 * failures are wrapped or held. The runQuery tests cover per-row responses, explain and profile
 * metrics, and validation that stops a query before it is sent.
 */
#include "libs/docstore/orvaneclient/reads.h"

#include <gtest/gtest.h>

#include "libs/docstore/orvaneclient/query_run.h"
#include "libs/docstore/orvaneclient/scripted_database_test.h"
#include "libs/docstore/orvaneclient/writes.h"

namespace orvaneclient {
namespace {

namespace dd = docstoredata;
using dbtype::DateTime;
using dbtype::Map;
using dbtype::Value;

// The two times differ in zone and nanoseconds; UTC uses only unix seconds and nanoseconds, so the
// fixed zone on the create time does not change its expected timestamp.
const DateTime kCreated(1797330000, 0, dbtype::Zone::Fixed(-18000, "EST"));
const DateTime kUpdated(1797336000, 42);

// The properties of a stored node of collection c below the store s1.
Map Node(const std::string& id, Map fields = {}) {
  // Caller fields are kept and the five system properties are set over them, so a test can erase
  // one afterwards to break a row.
  fields["__store__"] = "s1";
  fields["__coll_path__"] = "stores/s1/c";
  fields["__id__"] = id;
  fields["__create_time__"] = kCreated;
  fields["__update_time__"] = kUpdated;
  return fields;
}

orvane::db::Record DocRow(Map props) {
  // One value under the column name doc, matching the RETURN alias of the read statements.
  return orvane::db::Record{{Value(std::move(props))}, {"doc"}};
}

// Builds the timestamp a rebuilt document should carry from the instant alone, ignoring any zone.
dd::Timestamp UTC(const DateTime& t) {
  return dd::Timestamp(std::chrono::seconds(t.unix_seconds())) +
         std::chrono::nanoseconds(t.nanosecond());
}

// Collects items until Next fails and stores that error in end; a finished iterator ends with
// IteratorDone, a failed one with its error.
template <typename T>
std::vector<T> Drain(Iterator<T>& it, base::Error* end) {
  std::vector<T> items;
  while (true) {
    base::Result<T> next = it.Next();
    if (!next.ok()) {
      *end = next.error();
      return items;
    }
    items.push_back(*next);
  }
}

class ReadsTest : public ::testing::Test {
 protected:
  ScriptedDatabase db_;
};

TEST_F(ReadsTest, BatchGetAnswersFoundAndMissingInRequestOrder) {
  // Only id d1 has a row; every other statement gets an empty reply, which reads as a missing
  // document.
  db_.answer = [](const SentStatement& s) {
    if (s.params.at("id") == Value("d1"))
      return Rows({DocRow(Node("d1", {{"title", "kiv"}, {"gone", nullptr}}))});
    return ScriptedReply();
  };
  dd::BatchGetDocumentsRequest req;
  req.Documents = {"stores/s1/c/d1", "stores/s1/c/d2"};
  auto got = batchGetDocuments(db_.Env(), base::Background(), req);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // One statement per requested path, sent in request order.
  ASSERT_EQ(db_.sent.size(), 2u);
  // The recorded text carries a CYPHER 5 prefix ahead of kReadByPath, whose leading newline stays
  // in place.
  EXPECT_EQ(db_.sent[0].text,
            "CYPHER 5 \nMATCH (doc:__DOC__:$($coll_id)) WHERE\n\tdoc.__coll_path__ = $coll_path "
            "AND\n\tdoc.__id__ = $id\nRETURN properties(doc) as doc");
  EXPECT_EQ(db_.sent[0].params,
            (Map{{"coll_path", "stores/s1/c"}, {"coll_id", "c"}, {"id", "d1"}}));
  // Both runs succeeded, so each logged one summary.
  EXPECT_EQ(db_.logged.size(), 2u);

  auto first = (*got)->Recv();
  ASSERT_TRUE(first.ok());
  std::shared_ptr<dd::Document> found = dd::GetFound(first->get());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Name, "stores/s1/c/d1");
  ASSERT_EQ(found->Fields.size(), 1u);
  EXPECT_EQ(dd::GetStringValue(found->Fields.at("title")), "kiv");
  EXPECT_EQ(found->CreateTime, UTC(kCreated));
  EXPECT_EQ(found->UpdateTime, UTC(kUpdated));
  EXPECT_TRUE((*first)->ReadTime.has_value());

  auto second = (*got)->Recv();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(dd::GetMissing(second->get()), "stores/s1/c/d2");
  EXPECT_TRUE((*second)->ReadTime.has_value());
  EXPECT_EQ((*got)->Recv().error(), dd::EndOfStream());

  // An empty request sends nothing and yields a stream that ends at once.
  auto none = batchGetDocuments(db_.Env(), base::Background(), dd::BatchGetDocumentsRequest());
  ASSERT_TRUE(none.ok());
  EXPECT_EQ((*none)->Recv().error(), dd::EndOfStream());
}

TEST_F(ReadsTest, BatchGetFailuresEndTheWholeCall) {
  base::Error lost = base::New("connection lost");
  Map no_times = Node("d1");
  no_times.erase("__create_time__");
  Map odd_time = Node("d1");
  odd_time["__update_time__"] = "yesterday";
  // Each case fails at a different step: parsing the second path after the first was read, the
  // stores prefix, the run, the row count, a missing create time, an update time held as a string,
  // and a row without a doc column.
  struct Case {
    std::vector<std::string> paths;
    ScriptedReply reply;
    std::string want;
  } cases[] = {
      {{"stores/s1/c/d1", "stores/s1/c"},
       Rows({DocRow(Node("d1"))}),
       "invalid path format: stores/s1/c"},
      {{"store/s1/c/d1"}, {}, "path must start with 'stores': store/s1/c/d1"},
      {{"stores/s1/c/d1"}, RunFails(lost), "connection lost"},
      {{"stores/s1/c/d1"},
       Rows({DocRow(Node("d1")), DocRow(Node("d1"))}),
       "expected at most one document for path stores/s1/c/d1, got 2"},
      {{"stores/s1/c/d1"}, Rows({DocRow(no_times)}), "failed to get \"__create_time__\" from map"},
      {{"stores/s1/c/d1"},
       Rows({DocRow(odd_time)}),
       "failed to cast \"__update_time__\" to expected type"},
      {{"stores/s1/c/d1"},
       Rows({orvane::db::Record{{Value(1)}, {"other"}}}),
       "record value doc not found"},
  };
  for (const Case& c : cases) {
    // The lambda captures c by reference and returns a copy of its reply for every statement of
    // the case.
    db_.answer = [&](const SentStatement&) { return c.reply; };
    dd::BatchGetDocumentsRequest req;
    req.Documents = c.paths;
    auto got = batchGetDocuments(db_.Env(), base::Background(), req);
    ASSERT_FALSE(got.ok()) << c.want;
    // Every failure comes back under the same BatchGetDocuments wrapper, and no partial stream is
    // returned even when the first path was read.
    EXPECT_EQ(got.error().Message(),
              "operation 'orvaneclient.BatchGetDocuments' failed: " + c.want);
  }
}

TEST_F(ReadsTest, ListDocumentsStatements) {
  // Wraps field paths in a shared mask, the form the request holds.
  auto mask = [](std::vector<std::string> paths) {
    auto m = std::make_shared<dd::DocumentMask>();
    m->FieldPaths = std::move(paths);
    return m;
  };
  // Shared prefix of every expected statement; listDocuments starts its text with MATCH, so no
  // newline follows CYPHER 5 here.
  const std::string head =
      "CYPHER 5 MATCH (doc:__DOC__:$($coll_id)) WHERE doc.__coll_path__=$coll_path\nORDER BY "
      "doc.__id__";
  // The five system properties in the order listDocuments emits them, each quoted in backticks.
  const std::string system =
      "\nRETURN doc {.`__id__`,.`__coll_path__`,.`__store__`,.`__create_time__`,.`__update_time__`";
  // Page sizes 0 and -1 add no LIMIT and 2 adds LIMIT 2; a mask of title and `a b`.c adds the keys
  // title and a b.c, each quoted in backticks.
  struct Case {
    int32_t page_size;
    std::shared_ptr<dd::DocumentMask> mask;
    std::string want;
  } cases[] = {
      {0, nullptr, head + "\nRETURN properties(doc) as doc"},
      {-1, nullptr, head + "\nRETURN properties(doc) as doc"},
      {2, nullptr, head + "\nLIMIT 2\nRETURN properties(doc) as doc"},
      {0, mask({}), head + system + "} as doc"},
      {0, mask({"title", "`a b`.c"}), head + system + ",.`title`,.`a b.c`} as doc"},
  };
  for (const Case& c : cases) {
    // Clearing sent before each case makes sent[0] this case's statement.
    db_.sent.clear();
    dd::ListDocumentsRequest req;
    req.Parent = "stores/s1";
    req.CollectionId = "c";
    req.PageSize = c.page_size;
    req.Mask = c.mask;
    base::Error end;
    Drain(*listDocuments(db_.Env(), base::Background(), req), &end);
    EXPECT_EQ(end, dd::IteratorDone());
    ASSERT_EQ(db_.sent.size(), 1u);
    EXPECT_EQ(db_.sent[0].text, c.want);
    // Parameters are the same for every case: parent and collection id joined, and the collection
    // id as label.
    EXPECT_EQ(db_.sent[0].params, (Map{{"coll_path", "stores/s1/c"}, {"coll_id", "c"}}));
  }
}

TEST_F(ReadsTest, ListDocumentsRebuildsNamesAndHoldsFailures) {
  db_.answer = [](const SentStatement&) {
    // A projection gives null for what a node lacks.
    return Rows({DocRow(Node("a", {{"title", nullptr}})), DocRow(Node("b", {{"n", 2}}))});
  };
  dd::ListDocumentsRequest req;
  req.Parent = "stores/s1";
  req.CollectionId = "c";
  auto it = listDocuments(db_.Env(), base::Background(), req);
  base::Error end;
  auto docs = Drain(*it, &end);
  ASSERT_EQ(docs.size(), 2u);
  // Names are rebuilt from __coll_path__ and __id__, since listDocuments passes no path.
  EXPECT_EQ(docs[0]->Name, "stores/s1/c/a");
  // The null title is dropped, so document a has no fields.
  EXPECT_TRUE(docs[0]->Fields.empty());
  EXPECT_EQ(docs[1]->Name, "stores/s1/c/b");
  EXPECT_EQ(dd::GetIntegerValue(docs[1]->Fields.at("n")), 2);
  EXPECT_EQ(end, dd::IteratorDone());
  // Next keeps returning IteratorDone after the end.
  EXPECT_EQ(it->Next().error(), dd::IteratorDone());

  base::Error lost = base::New("connection lost");
  // A failed run is returned without the ListDocuments wrapper, and the iterator repeats that same
  // error on each Next.
  db_.answer = [&](const SentStatement&) { return RunFails(lost); };
  it = listDocuments(db_.Env(), base::Background(), req);
  EXPECT_EQ(it->Next().error(), lost);  // held as it is
  EXPECT_EQ(it->Next().error(), lost);

  Map broken = Node("a");
  broken.erase("__update_time__");
  // Row b would rebuild, but the second row fails, so the first Next already returns the wrapped
  // error and no document is handed out.
  db_.answer = [&](const SentStatement&) { return Rows({DocRow(Node("b")), DocRow(broken)}); };
  it = listDocuments(db_.Env(), base::Background(), req);
  EXPECT_EQ(it->Next().error().Message(),
            "operation 'orvaneclient.ListDocuments' failed: failed to get \"__update_time__\" "
            "from map");
}

TEST_F(ReadsTest, ListCollectionIds) {
  // Relationship types in coll_id become the ids, in the order the rows arrive.
  const char kText[] =
      "CYPHER 5 MATCH (d:__DOC__:$($coll_id))-[r]->() WHERE\nd.__coll_path__ = $coll_path "
      "AND\nd.__id__ = $id \nRETURN DISTINCT type(r) as coll_id";
  db_.answer = [](const SentStatement&) {
    return Rows({orvane::db::Record{{Value("apps")}, {"coll_id"}},
                 orvane::db::Record{{Value("pages")}, {"coll_id"}}});
  };
  // A store root parent uses the __STORES__ label with coll_path stores, while a document below a
  // collection uses its collection path, id and collection id.
  struct Case {
    std::string parent;
    Map params;
  } cases[] = {
      {"stores/s1", {{"coll_path", "stores"}, {"id", "s1"}, {"coll_id", "__STORES__"}}},
      {"stores/s1/apps/dashboards",
       {{"coll_path", "stores/s1/apps"}, {"id", "dashboards"}, {"coll_id", "apps"}}},
  };
  for (const Case& c : cases) {
    db_.sent.clear();
    dd::ListCollectionIdsRequest req;
    req.Parent = c.parent;
    base::Error end;
    auto ids = Drain(*listCollectionIds(db_.Env(), base::Background(), req), &end);
    EXPECT_EQ(ids, (std::vector<std::string>{"apps", "pages"}));
    EXPECT_EQ(end, dd::IteratorDone());
    EXPECT_EQ(db_.sent[0].text, kText);
    EXPECT_EQ(db_.sent[0].params, c.params);
  }

  // stores/s1/apps fails parsing before any statement runs; a failed run and a non-string coll_id
  // each end the call; all come under the ListCollectionIds wrapper with their own prefix.
  struct Failure {
    std::string parent;
    ScriptedReply reply;
    std::string want;
  } failures[] = {
      {"stores/s1/apps", {}, "invalid parent path: invalid path format: stores/s1/apps"},
      {"stores/s1", RunFails(base::New("connection lost")),
       "failed to list collection IDs: connection lost"},
      {"stores/s1", Rows({orvane::db::Record{{Value(7)}, {"coll_id"}}}),
       "failed to get coll_id: expected value to have type String but found type Integer"},
  };
  for (const Failure& f : failures) {
    db_.answer = [&](const SentStatement&) { return f.reply; };
    dd::ListCollectionIdsRequest req;
    req.Parent = f.parent;
    EXPECT_EQ(listCollectionIds(db_.Env(), base::Background(), req)->Next().error().Message(),
              "operation 'orvaneclient.ListCollectionIds' failed: " + f.want);
  }
}

// Builds a structured query over collection c below stores/s1, with explain options when given.
dd::RunQueryRequest Query(std::shared_ptr<dd::ExplainOptions> explain = nullptr) {
  auto query = std::make_shared<dd::StructuredQuery>();
  auto selector = std::make_shared<dd::StructuredQuery_CollectionSelector>();
  selector->CollectionId = "c";
  query->From = {selector};
  dd::RunQueryRequest req;
  req.Parent = "stores/s1";
  req.QueryType = dd::RunQueryRequest_StructuredQuery{query};
  req.ExplainOptions = std::move(explain);
  return req;
}

// Collects responses until the first Recv error, which is dropped.
std::vector<std::shared_ptr<dd::RunQueryResponse>> Responses(dd::RunQueryClient& stream) {
  std::vector<std::shared_ptr<dd::RunQueryResponse>> out;
  for (auto r = stream.Recv(); r.ok(); r = stream.Recv()) out.push_back(*r);
  return out;
}

TEST_F(ReadsTest, RunQueryAnswersOneResponsePerRow) {
  db_.answer = [](const SentStatement&) {
    return Rows({DocRow(Node("a", {{"n", 1}})), DocRow(Node("b"))});
  };
  // Each row becomes one response with its document and a read time, and no explain metrics when
  // none were asked for.
  auto got = runQuery(db_.Env(), base::Background(), Query());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  auto responses = Responses(**got);
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_EQ(responses[0]->Document->Name, "stores/s1/c/a");
  EXPECT_EQ(dd::GetIntegerValue(responses[0]->Document->Fields.at("n")), 1);
  EXPECT_EQ(responses[0]->Document->UpdateTime, UTC(kUpdated));
  EXPECT_TRUE(responses[0]->ReadTime.has_value());
  EXPECT_FALSE(responses[0]->ExplainMetrics);
  EXPECT_EQ(responses[1]->Document->Name, "stores/s1/c/b");
  // The structured query builds its own statement: the collection label is quoted into the text
  // rather than bound from coll_id, and ascending id order is spelled out.
  EXPECT_EQ(db_.sent[0].text,
            "CYPHER 5 MATCH (doc:__DOC__:`c`) WHERE doc.__coll_path__=$coll_path\nORDER BY "
            "doc.`__id__` ASCENDING\nRETURN properties(doc) as doc");
  // One run, one logged summary.
  EXPECT_EQ(db_.logged.size(), 1u);
}

TEST_F(ReadsTest, RunQueryExplainAndProfile) {
  auto explain = std::make_shared<dd::ExplainOptions>();
  // A plain explain reply carries a plan and no rows.
  db_.answer = [](const SentStatement&) {
    ScriptedReply reply;
    reply.plan = orvane::db::Plan{"ProduceResults", {}, {}, {}};
    return reply;
  };
  auto explained = runQuery(db_.Env(), base::Background(), Query(explain));
  ASSERT_TRUE(explained.ok());
  auto only = Responses(**explained);
  // Explain alone yields a single response holding plan metrics only: no document, no read time
  // and no execution stats.
  ASSERT_EQ(only.size(), 1u);
  EXPECT_FALSE(only[0]->Document);
  EXPECT_FALSE(only[0]->ReadTime.has_value());
  ASSERT_TRUE(only[0]->ExplainMetrics);
  ASSERT_TRUE(only[0]->ExplainMetrics->PlanSummary);
  EXPECT_TRUE(only[0]->ExplainMetrics->PlanSummary->IndexesUsed.empty());
  EXPECT_FALSE(only[0]->ExplainMetrics->ExecutionStats);
  // EXPLAIN follows the CYPHER 5 prefix directly.
  EXPECT_TRUE(db_.sent[0].text.starts_with("CYPHER 5 EXPLAIN MATCH")) << db_.sent[0].text;

  auto analyze = std::make_shared<dd::ExplainOptions>();
  analyze->Analyze = true;
  db_.answer = [](const SentStatement&) {
    ScriptedReply reply = Rows({DocRow(Node("a")), DocRow(Node("b"))});
    // The profile root reports 2 records and 7 db hits, and its UsedIndexes argument names one
    // index.
    orvane::db::ProfiledPlan root;
    root.Operator = "ProduceResults";
    root.Records = 2;
    root.DbHits = 7;
    root.Arguments = Map{{"UsedIndexes", "docstore_idx_doc_coll_path : 3"}};
    reply.profile = root;
    return reply;
  };
  auto profiled = runQuery(db_.Env(), base::Background(), Query(analyze));
  ASSERT_TRUE(profiled.ok());
  auto rows = Responses(**profiled);
  ASSERT_EQ(rows.size(), 2u);
  ASSERT_TRUE(rows[0]->ExplainMetrics);
  // Both rows share one metrics object, built once from the profile.
  EXPECT_EQ(rows[0]->ExplainMetrics, rows[1]->ExplainMetrics);
  ASSERT_TRUE(rows[0]->ExplainMetrics->ExecutionStats);
  // ResultsReturned is 2, matching the root's record count and the two rows.
  EXPECT_EQ(rows[0]->ExplainMetrics->ExecutionStats->ResultsReturned, 2);
  ASSERT_EQ(rows[0]->ExplainMetrics->PlanSummary->IndexesUsed.size(), 1u);
}

TEST_F(ReadsTest, RunQueryFailures) {
  Map broken = Node("b");
  broken.erase("__create_time__");
  // Row a rebuilds but row b lacks its create time, so the whole call fails under the RunQuery
  // wrapper and no stream is returned.
  db_.answer = [&](const SentStatement&) { return Rows({DocRow(Node("a")), DocRow(broken)}); };
  auto got = runQuery(db_.Env(), base::Background(), Query());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(),
            "operation 'orvaneclient.RunQuery' failed: failed to get \"__create_time__\" from map");

  db_.sent.clear();
  auto bad = Query();
  // A negative limit is rejected before anything is sent, as the empty sent list shows.
  dd::GetStructuredQuery(&bad)->Limit = -1;
  got = runQuery(db_.Env(), base::Background(), bad);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(),
            "operation 'orvaneclient.RunQuery' failed: limit must be non-negative, got -1");
  EXPECT_TRUE(db_.sent.empty());

  base::Error lost = base::New("connection lost");
  db_.answer = [&](const SentStatement&) { return RunFails(lost); };
  got = runQuery(db_.Env(), base::Background(), Query());
  ASSERT_FALSE(got.ok());
  // The run failure is wrapped, yet base::Is still finds the original error inside.
  EXPECT_TRUE(base::Is(got.error(), lost));
}

// partitionQuery takes no request and returns an iterator that answers errNotImplemented on every
// Next.
TEST(PartitionQueryTest, IsNotImplemented) {
  auto it = partitionQuery();
  EXPECT_EQ(it->Next().error(), errNotImplemented());
  EXPECT_EQ(it->Next().error(), errNotImplemented());
}

}  // namespace
}  // namespace orvaneclient
