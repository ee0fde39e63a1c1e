// The document store on the graph back end against graphd: every operation of the client, the
// bulk writer with 1,000 writes, concurrent writers on one store and a delete that takes three
// levels of sub-collections with it. Each test runs twice: against the graphd program over Bolt
// through the database client (NewClientWithStore with the back end's options), and on graphd's
// engine in this process. One graphd of each kind serves the whole binary; each test works in a
// store of its own on the shared storage database.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "libs/docstore/bulk_writer.h"
#include "libs/docstore/client.h"
#include "libs/docstore/docstoredata/status.h"
#include "libs/docstore/iterators.h"
#include "libs/docstore/markers.h"
#include "libs/docstore/orvaneclient/options.h"
#include "libs/docstore/query.h"
#include "libs/docstore/snapshot.h"
#include "libs/fields/record.h"
#include "tests/docstore/engine_backend.h"
#include "tests/docstore/graphd_process.h"

namespace docstore {

// A resource as the storage API keeps it.
struct Resource {
  std::string title = {};
  bool isPrivate = false;
  std::vector<std::string> principals = {};
  int64_t n = 0;
  // The serverTimestamp tag on this and the next field makes a write stamp them with the server's
  // time, so a default-valued one comes back non-zero.
  docstoredata::Timestamp create_time{};
  docstoredata::Timestamp update_time{};
};
// The field tags below follow the member order listed here, one per member, so a member added to
// one list needs its tag at the same place in the other.
BOOST_DESCRIBE_STRUCT(Resource, (), (title, isPrivate, principals, n, create_time, update_time))
KIV_FIELD_TAGS(Resource, R"(docstore:"title")", R"(docstore:"private")",
               R"(docstore:"policy_principals")", R"(docstore:"n")",
               R"(docstore:"create_time,serverTimestamp")",
               R"(docstore:"update_time,serverTimestamp")")

namespace {

namespace dd = docstoredata;

// How a test reaches graphd.
enum class Via { kBolt, kEngine };

// Supplies the suffix of each parameterized test name, so a test runs as, for example,
// EveryOperationOfTheClient/Bolt and EveryOperationOfTheClient/Engine.
std::string ViaName(const ::testing::TestParamInfo<Via>& info) {
  return info.param == Via::kBolt ? "Bolt" : "Engine";
}

class GraphBackendTest : public ::testing::TestWithParam<Via> {
 protected:
  // gtest runs this before the suite's first test; a graphd program that fails to start is
  // reported only by the Bolt tests in SetUp, so the engine tests still run.
  static void SetUpTestSuite() {
    graphd_ = new testing_graphd::GraphdProcess();
    auto engine = graphd::Engine::Open({});
    // A fatal assertion here leaves engine_ null, which SetUp then catches for every engine test.
    ASSERT_TRUE(engine.ok()) << engine.error().Message();
    // The engine leaves its owning pointer for the static raw one so it outlives each test;
    // TearDownTestSuite deletes it.
    engine_ = std::move(*engine).release();
  }
  static void TearDownTestSuite() {
    // Both pointers go back to null so a later suite starts from nothing; deleting graphd_ kills
    // the program and removes its temporary directory.
    delete engine_;
    engine_ = nullptr;
    delete graphd_;
    graphd_ = nullptr;
  }

  void SetUp() override {
    // One store per test keeps the tests apart on the shared storage database.
    std::string store = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The parameterized name holds a slash, as in EveryOperationOfTheClient/Bolt, which becomes
    // the store EveryOperationOfTheClient_Bolt, so the two runs of a test never share a store.
    std::replace(store.begin(), store.end(), '/', '_');
    // Holds an error until one of the branches below assigns a client.
    base::Result<Client> client = base::New("not started");
    if (GetParam() == Via::kBolt) {
      ASSERT_TRUE(graphd_->running()) << graphd_->failure();
      // Reaches the program by its Bolt port as the one configured user, on the same storage
      // database "kiv" that the engine branch uses.
      client = NewClientWithStore(
          ctx_, store,
          {orvaneclient::WithOrvaneURI(graphd_->bolt_uri()),
           orvaneclient::WithBasicAuth(testing_graphd::kUser, testing_graphd::kPassword),
           orvaneclient::WithOrvaneDatabase("kiv")});
    } else {
      ASSERT_NE(engine_, nullptr);
      // Bootstraps the store on the engine's "kiv" database and runs every statement in this
      // process.
      client = testing_graphd::NewEngineClient(ctx_, *engine_, store, "kiv");
    }
    ASSERT_TRUE(client.ok()) << client.error().Message();
    client_ = *client;
  }
  void TearDown() override {
    // The client is empty when SetUp stopped early; Close returning no error is part of each
    // test's expectations.
    if (client_) {
      EXPECT_FALSE(client_.Close());
    }
  }

  // Uses non-fatal expectations so a test carries on after a failed read, getting a default
  // Resource with empty title and zero times.
  Resource Read(const DocumentRef& ref) {
    SnapshotAndError got = ref.Get(ctx_);
    EXPECT_FALSE(got.err) << got.err.Message();
    Resource r;
    if (!got.err) {
      EXPECT_FALSE(got.snapshot->DataTo(&r));
    }
    return r;
  }

  // Keeps the order the query returned, which the ordered and limited cases compare against as
  // given; yields an empty list when the query fails.
  std::vector<std::string> Ids(const Query& q) {
    auto snaps = q.Documents(ctx_).GetAll();
    EXPECT_TRUE(snaps.ok()) << snaps.error().Message();
    std::vector<std::string> ids;
    if (snaps.ok()) {
      for (const auto& s : *snaps) ids.push_back(s->Ref.ID());
    }
    return ids;
  }

  // Shared by every test of the suite; set by SetUpTestSuite and cleared by TearDownTestSuite.
  static testing_graphd::GraphdProcess* graphd_;
  static graphd::Engine* engine_;
  base::Context ctx_;
  Client client_;
};

testing_graphd::GraphdProcess* GraphBackendTest::graphd_ = nullptr;
graphd::Engine* GraphBackendTest::engine_ = nullptr;

TEST_P(GraphBackendTest, EveryOperationOfTheClient) {
  CollectionRef dashboards = client_.Collection("apps/dashboards/dashboards");
  DocumentRef apps = client_.Doc("apps/dashboards");
  // The parent document comes first, because a create below a missing parent fails, as the orphan
  // case below shows.
  ASSERT_TRUE(apps.Set(ctx_, std::map<std::string, fields::Any>{}).ok());

  // Create, and read back with the server's times.
  DocumentRef d1 = dashboards.Doc("d1");
  // Fields left out keep their defaults; the two time fields are stamped by the server.
  auto created = d1.Create(ctx_, Resource{.title = "first", .principals = {"user:alice"}, .n = 1});
  ASSERT_TRUE(created.ok()) << created.error().Message();
  Resource r1 = Read(d1);
  EXPECT_EQ(r1.title, "first");
  EXPECT_EQ(r1.principals, std::vector<std::string>{"user:alice"});
  EXPECT_NE(r1.create_time, dd::Timestamp());
  // The stamped field takes the time of its own statement, after the document's update time.
  EXPECT_GE(r1.update_time, created->UpdateTime);

  // A second create of the same path, and a create below a missing parent.
  auto again = d1.Create(ctx_, Resource{.title = "second"});
  EXPECT_EQ(dd::CodeOf(again.error()), dd::Code::kAlreadyExists) << again.error().Message();
  // The document "apps/nothing" is never created, so this create fails on its parent.
  auto orphan = client_.Doc("apps/nothing/pages/p1").Create(ctx_, Resource{});
  EXPECT_EQ(dd::CodeOf(orphan.error()), dd::Code::kInvalidArgument) << orphan.error().Message();
  EXPECT_NE(orphan.error().Message().find("non-existent parent document"), std::string::npos);

  // Set replaces the fields; update changes the named ones, removes and stamps.
  ASSERT_TRUE(d1.Set(ctx_, Resource{.title = "replaced", .n = 2}).ok());
  EXPECT_EQ(Read(d1).title, "replaced");
  // One update sets title, removes n through the Delete sentinel and stamps update_time through
  // ServerTimestamp.
  auto updated = d1.Update(ctx_, {{.Path = "title", .Value = "updated"},
                                  {.Path = "n", .Value = Delete},
                                  {.Path = "update_time", .Value = ServerTimestamp}});
  ASSERT_TRUE(updated.ok()) << updated.error().Message();
  // The raw field map is checked, because a decoded Resource would show a removed n as 0, the same
  // as a stored 0.
  auto fields = d1.Get(ctx_).snapshot->Data();
  ASSERT_TRUE(fields.has_value());
  EXPECT_EQ(fields->count("n"), 0u);
  EXPECT_EQ(Read(d1).title, "updated");
  // Unlike Set, Update does not create a missing document.
  auto missing_update = dashboards.Doc("nope").Update(ctx_, {{.Path = "title", .Value = "x"}});
  EXPECT_EQ(dd::CodeOf(missing_update.error()), dd::Code::kNotFound);

  // Reads of several documents, listings and queries.
  ASSERT_TRUE(
      dashboards.Doc("d2")
          .Create(
              ctx_,
              Resource{.title = "shared", .isPrivate = true, .principals = {"group:kiv"}, .n = 5})
          .ok());
  ASSERT_TRUE(dashboards.Doc("d3").Create(ctx_, Resource{.title = "public", .n = 9}).ok());
  // Results come back in the order of the refs; a missing document gives a snapshot that does not
  // exist rather than an error.
  auto all = client_.GetAll(ctx_, {d1, dashboards.Doc("absent"), dashboards.Doc("d3")});
  ASSERT_TRUE(all.ok()) << all.error().Message();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_TRUE((*all)[0]->Exists());
  EXPECT_FALSE((*all)[1]->Exists());
  EXPECT_TRUE((*all)[2]->Exists());

  auto refs = dashboards.DocumentRefs(ctx_).GetAll();
  ASSERT_TRUE(refs.ok());
  ASSERT_EQ(refs->size(), 3u);
  EXPECT_EQ((*refs)[0].ID(), "d1");
  // Only "apps" is top-level: the dashboards collection lives below the document apps/dashboards.
  auto top = client_.Collections(ctx_).GetAll();
  ASSERT_TRUE(top.ok());
  ASSERT_EQ(top->size(), 1u);
  EXPECT_EQ((*top)[0].ID(), "apps");

  Query accessible =
      dashboards.Where("title", "!=", "")
          .WhereEntity(
              OrFilter({std::make_shared<PropertyFilter>("private", "==", false),
                        std::make_shared<PropertyFilter>("policy_principals", "array-contains-any",
                                                         std::vector<std::string>{"group:kiv"})}));
  // d1 and d3 pass as not private, and d2 passes through its group:kiv principal, so all three are
  // returned.
  EXPECT_EQ(Ids(accessible), (std::vector<std::string>{"d1", "d2", "d3"}));
  // d1 lost its n in the update, so only d2 (5) and d3 (9) pass, in descending order.
  EXPECT_EQ(Ids(dashboards.Where("n", ">", 1).OrderBy("n", Desc)),
            (std::vector<std::string>{"d3", "d2"}));
  // Titles are "updated", "shared" and "public", so ascending order with a limit of 2 gives d3 and
  // then d2.
  EXPECT_EQ(Ids(dashboards.OrderBy("title", Asc).Limit(2)), (std::vector<std::string>{"d3", "d2"}));
  auto d2 = dashboards.Doc("d2").Get(ctx_).snapshot;
  // d1 has no n and is left out; d2 (5) is the cursor, so only d3 (9) follows it.
  EXPECT_EQ(Ids(dashboards.Where("n", ">=", 0).OrderBy("n", Asc).StartAfter({d2})),
            (std::vector<std::string>{"d3"}));

  // Delete; a read of the deleted document is not found; deleting it again succeeds.
  ASSERT_TRUE(d1.Delete(ctx_).ok());
  SnapshotAndError gone = d1.Get(ctx_);
  EXPECT_EQ(dd::CodeOf(gone.err), dd::Code::kNotFound);
  // Even with the NotFound error the snapshot is set and reports that the document does not exist.
  EXPECT_FALSE(gone.snapshot->Exists());
  EXPECT_TRUE(d1.Delete(ctx_).ok());
}

TEST_P(GraphBackendTest, BulkWriterWithAThousandWrites) {
  CollectionRef items = client_.Collection("items");
  auto writer = client_.BulkWriter(ctx_);
  std::vector<std::shared_ptr<BulkWriterJob>> jobs;
  for (int i = 0; i < 1000; ++i) {
    // Ids run from i0000 to i0999, so they also sort in creation order.
    auto job = writer->Create(items.Doc(base::Sprintf("i%04d", i)), Resource{.n = i});
    ASSERT_TRUE(job.ok()) << job.error().Message();
    jobs.push_back(*job);
  }
  writer->End();
  int failed = 0;
  // Results is read only after End.
  for (auto& job : jobs) failed += job->Results().ok() ? 0 : 1;
  EXPECT_EQ(failed, 0);
  auto refs = items.DocumentRefs(ctx_).GetAll();
  ASSERT_TRUE(refs.ok());
  EXPECT_EQ(refs->size(), 1000u);

  // A create of an existing document fails alone; the other writes of the batch stay.
  auto second = client_.BulkWriter(ctx_);
  auto taken = second->Create(items.Doc("i0000"), Resource{});
  // "i1000" lies just past the ids written above, so this create is new while "i0000" already
  // exists.
  auto fresh = second->Create(items.Doc("i1000"), Resource{});
  ASSERT_TRUE(taken.ok() && fresh.ok());
  second->End();
  EXPECT_EQ(dd::CodeOf((*taken)->Results().error()), dd::Code::kAlreadyExists);
  EXPECT_TRUE((*fresh)->Results().ok());
}

TEST_P(GraphBackendTest, ConcurrentWritersOnOneStore) {
  // 8 threads of 10 rounds give 80 documents, from t0_0 to t7_9, in "apps".
  constexpr int kThreads = 8;
  constexpr int kRounds = 10;
  // Every round of every thread also updates this one document, so writers contend on it; the test
  // still expects every write to succeed.
  DocumentRef shared = client_.Doc("shared/one");
  ASSERT_TRUE(shared.Create(ctx_, Resource{}).ok());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string id = base::Sprintf("t%d_%d", t, i);
        DocumentRef doc = client_.Collection("apps").Doc(id);
        // The steps stop at the first failure, so a round adds at most one to failures.
        bool ok = doc.Create(ctx_, Resource{.title = id, .n = i}).ok() &&
                  doc.Update(ctx_, {{.Path = "update_time", .Value = ServerTimestamp}}).ok() &&
                  shared.Update(ctx_, {{.Path = "title", .Value = id}}).ok() && !doc.Get(ctx_).err;
        if (!ok) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  // The contended document sits in the collection "shared", so "apps" holds exactly the 80 created
  // documents.
  auto refs = client_.Collection("apps").DocumentRefs(ctx_).GetAll();
  ASSERT_TRUE(refs.ok());
  EXPECT_EQ(refs->size(), static_cast<size_t>(kThreads * kRounds));
}

TEST_P(GraphBackendTest, DeleteTakesThreeLevelsBelowWithIt) {
  DocumentRef top = client_.Doc("dashboards/d1");
  DocumentRef page = top.Collection("pages").Doc("p1");
  DocumentRef widget = page.Collection("widgets").Doc("w1");
  DocumentRef setting = widget.Collection("settings").Doc("s1");
  DocumentRef sibling = client_.Doc("dashboards/d2");
  // Created parent first, since a create below a missing parent fails.
  for (const DocumentRef& ref : {top, page, widget, setting, sibling}) {
    ASSERT_TRUE(ref.Create(ctx_, Resource{.title = ref.ID()}).ok()) << ref.Path();
  }
  auto below = top.Collections(ctx_).GetAll();
  ASSERT_TRUE(below.ok());
  // Only the direct sub-collection "pages" is listed, not the levels below it.
  ASSERT_EQ(below->size(), 1u);
  EXPECT_EQ((*below)[0].ID(), "pages");

  ASSERT_TRUE(top.Delete(ctx_).ok());
  for (const DocumentRef& ref : {top, page, widget, setting}) {
    EXPECT_EQ(dd::CodeOf(ref.Get(ctx_).err), dd::Code::kNotFound) << ref.Path();
  }
  EXPECT_FALSE(sibling.Get(ctx_).err);
}

// Writes, reads and queries below the document store, for what its operations never send.
class BackEndTest : public GraphBackendTest {
 protected:
  // Sends one write straight to the back end, bypassing the client's operations; an empty error
  // means success, so callers assert it is false.
  base::Error Commit(std::shared_ptr<dd::Write> w) {
    dd::CommitRequest req;
    req.Writes = {std::move(w)};
    auto got = client_.backend()->Commit(ctx_, req);
    return got.ok() ? base::Error() : got.error();
  }
  // Reads the first message of a one-document batch read; a missing document fails the expectation
  // and yields an empty map.
  dd::ValueMap Fields(const std::string& path) {
    dd::BatchGetDocumentsRequest req;
    req.Documents = {path};
    auto stream = client_.backend()->BatchGetDocuments(ctx_, req);
    EXPECT_TRUE(stream.ok());
    if (!stream.ok()) return {};
    auto doc = dd::GetFound((*stream)->Recv()->get());
    EXPECT_TRUE(doc) << path;
    return doc ? doc->Fields : dd::ValueMap();
  }
  // With no mask the write carries no UpdateMask; an empty vector still attaches a mask with no
  // paths, which the tests treat as a case of its own. Each transform sets its field to the
  // request time.
  static std::shared_ptr<dd::Write> Update(const std::string& path, dd::ValueMap fields,
                                           std::optional<std::vector<std::string>> mask,
                                           std::vector<std::string> transforms = {}) {
    auto doc = std::make_shared<dd::Document>();
    doc->Name = path;
    doc->Fields = std::move(fields);
    auto w = std::make_shared<dd::Write>();
    w->Operation = dd::Write_Update{doc};
    if (mask) {
      w->UpdateMask = std::make_shared<dd::DocumentMask>();
      w->UpdateMask->FieldPaths = *mask;
    }
    for (const std::string& t : transforms) {
      auto transform = std::make_shared<dd::DocumentTransform_FieldTransform>();
      transform->FieldPath = t;
      transform->TransformType = dd::DocumentTransform_FieldTransform_SetToServerValue{
          dd::DocumentTransform_FieldTransform_REQUEST_TIME};
      w->UpdateTransforms.push_back(transform);
    }
    return w;
  }
  // Keys come in the map's iteration order, which the expected lists follow as given.
  static std::vector<std::string> Keys(const dd::ValueMap& m) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : m) keys.push_back(k);
    return keys;
  }
};

TEST_P(BackEndTest, MaskedUpdatesRemoveExactlyTheMaskedFields) {
  const std::string path = "stores/" + client_.backend()->StoreID + "/c/d1";
  // Writes five fields with no mask: a map under title, a key holding a space, and an integer meta
  // that the transform below replaces.
  ASSERT_FALSE(Commit(Update(path,
                             {{"title", dd::NewMapValue({{"x", dd::NewStringValue("a")}})},
                              {"titles", dd::NewStringValue("keep")},
                              {"subtitle", dd::NewStringValue("keep")},
                              {"first name", dd::NewStringValue("Alice")},
                              {"meta", dd::NewIntegerValue(3)}},
                             std::nullopt)));
  // The quoted path names the stored key "first name"; the transform turns meta into a map.
  auto update =
      Update(path, {}, std::vector<std::string>{"title", "`first name`"}, {"meta.touched"});
  update->CurrentDocument = std::make_shared<dd::Precondition>();
  update->CurrentDocument->ConditionType = dd::Precondition_Exists{true};
  ASSERT_FALSE(Commit(update));
  dd::ValueMap fields = Fields(path);
  // title and "first name" are gone, while titles and subtitle, which share their prefix, stay.
  EXPECT_EQ(Keys(fields), (std::vector<std::string>{"meta", "subtitle", "titles"}));
  auto meta = dd::GetMapValue(fields["meta"]);
  ASSERT_TRUE(meta);
  EXPECT_TRUE(dd::GetTimestampValue(meta->Fields["touched"]).has_value());
}

TEST_P(BackEndTest, AMergedPlainValueRemovesTheStaleMarker) {
  const std::string path = "stores/" + client_.backend()->StoreID + "/c/d1";
  ASSERT_FALSE(Commit(Update(path, {{"b", dd::NewNullValue()}}, std::nullopt)));
  EXPECT_TRUE(dd::GetNullValue(Fields(path)["b"]).has_value());
  // b is first stored as null, then written as 1 through an empty mask, and reads back as the
  // plain value.
  ASSERT_FALSE(Commit(Update(path, {{"b", dd::NewIntegerValue(1)}}, std::vector<std::string>{})));
  EXPECT_EQ(dd::GetIntegerValue(Fields(path)["b"]), 1);
}

TEST_P(BackEndTest, FilterOperatorsOnStoredValues) {
  CollectionRef c = client_.Collection("c");
  struct Doc {
    std::string id;
    std::map<std::string, fields::Any> data;
  } docs[] = {
      {"a", {{"n", int64_t{1}}, {"tags", std::vector<std::string>{"x", "y"}}, {"gone", nullptr}}},
      {"b", {{"n", int64_t{2}}, {"tags", std::vector<std::string>{"z"}}}},
      {"c", {{"n", int64_t{3}}}},
  };
  // Set creates each document, with no parent to check at the top level.
  for (const Doc& d : docs) ASSERT_TRUE(c.Doc(d.id).Set(ctx_, d.data).ok()) << d.id;
  struct Case {
    Query q;
    std::vector<std::string> want;
  } cases[] = {
      {c.Where("n", "<", 2), {"a"}},
      {c.Where("n", "<=", 2), {"a", "b"}},
      {c.Where("n", "in", std::vector<int64_t>{1, 3}), {"a", "c"}},
      {c.Where("n", "not-in", std::vector<int64_t>{1, 3}), {"b"}},
      {c.Where("tags", "array-contains", "z"), {"b"}},
      {c.Where("tags", "array-contains-any", std::vector<std::string>{"y", "z"}), {"a", "b"}},
      {c.Where("gone", "==", nullptr), {"a"}},
      {c.Where("tags", "!=", nullptr), {"a", "b"}},
      {c.OrderBy("n", Desc).Limit(2), {"c", "b"}},
      {c.OrderBy("n", Asc).StartAt({int64_t{2}}).EndBefore({int64_t{3}}), {"b"}},
  };
  // b and c lack "gone", so only a matches null; c lacks "tags", so only a and b pass != null;
  // StartAt 2 with EndBefore 3 keeps b alone.
  for (const Case& k : cases) EXPECT_EQ(Ids(k.q), k.want);
}

TEST_P(BackEndTest, SetKeepsTheCreateTimeAndPreconditionsCompareExactTimes) {
  const std::string path = "stores/" + client_.backend()->StoreID + "/c/d1";
  auto read = [&] {
    dd::BatchGetDocumentsRequest req;
    req.Documents = {path};
    auto stream = client_.backend()->BatchGetDocuments(ctx_, req);
    EXPECT_TRUE(stream.ok());
    return stream.ok() ? dd::GetFound((*stream)->Recv()->get()) : nullptr;
  };
  ASSERT_FALSE(Commit(Update(path, {{"n", dd::NewIntegerValue(1)}}, std::nullopt)));
  auto first = read();
  ASSERT_TRUE(first);
  // The first write creates the document, so both times are the same stamp.
  EXPECT_EQ(first->CreateTime, first->UpdateTime);
  ASSERT_FALSE(Commit(Update(path, {{"n", dd::NewIntegerValue(2)}}, std::nullopt)));
  auto second = read();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->CreateTime, first->CreateTime);
  EXPECT_GT(second->UpdateTime, first->UpdateTime);

  // Attaches an exact update-time precondition to the write.
  auto at = [](std::shared_ptr<dd::Write> w, std::optional<dd::Timestamp> t) {
    w->CurrentDocument = std::make_shared<dd::Precondition>();
    w->CurrentDocument->ConditionType = dd::Precondition_UpdateTime{t};
    return w;
  };
  // The time read back is the stored one to the nanosecond; the earlier one no longer is.
  EXPECT_FALSE(Commit(at(Update(path, {}, std::vector<std::string>{}), second->UpdateTime)));
  // The successful write just above moved the update time itself, so the same precondition is now
  // stale.
  base::Error stale = Commit(at(Update(path, {}, std::vector<std::string>{}), second->UpdateTime));
  EXPECT_EQ(dd::CodeOf(stale), dd::Code::kFailedPrecondition) << stale.Message();
  auto del = std::make_shared<dd::Write>();
  del->Operation = dd::Write_Delete{path};
  // A delete checks the precondition too, and the document survives the failed delete.
  base::Error stale_delete = Commit(at(del, first->UpdateTime));
  EXPECT_EQ(dd::CodeOf(stale_delete), dd::Code::kFailedPrecondition) << stale_delete.Message();
  EXPECT_TRUE(read());
}

TEST_P(BackEndTest, ExplainedAndProfiledQueries) {
  ASSERT_TRUE(client_.Doc("c/a").Set(ctx_, std::map<std::string, fields::Any>{}).ok());
  auto query = std::make_shared<dd::StructuredQuery>();
  auto selector = std::make_shared<dd::StructuredQuery_CollectionSelector>();
  selector->CollectionId = "c";
  query->From = {selector};
  dd::RunQueryRequest req;
  req.Parent = client_.path();
  req.QueryType = dd::RunQueryRequest_StructuredQuery{query};
  req.ExplainOptions = std::make_shared<dd::ExplainOptions>();
  auto got = client_.backend()->RunQuery(ctx_, req);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  auto only = (*got)->Recv();
  ASSERT_TRUE(only.ok());
  // Without Analyze the query is only planned: one message carries the metrics and no document,
  // and then the stream ends.
  EXPECT_FALSE((*only)->Document);
  ASSERT_TRUE((*only)->ExplainMetrics);
  EXPECT_EQ((*got)->Recv().error(), dd::EndOfStream());

  // Profiled, the query runs and every row carries the metrics.
  req.ExplainOptions->Analyze = true;
  got = client_.backend()->RunQuery(ctx_, req);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  auto row = (*got)->Recv();
  ASSERT_TRUE(row.ok());
  ASSERT_TRUE((*row)->Document);
  // Document names are the client's path followed by the collection and id.
  EXPECT_EQ((*row)->Document->Name, client_.path() + "/c/a");
  EXPECT_TRUE((*row)->ExplainMetrics);
}

// Each suite runs every test once per way of reaching graphd, with ViaName naming the runs.
INSTANTIATE_TEST_SUITE_P(Graphd, GraphBackendTest, ::testing::Values(Via::kBolt, Via::kEngine),
                         ViaName);
INSTANTIATE_TEST_SUITE_P(Graphd, BackEndTest, ::testing::Values(Via::kBolt, Via::kEngine), ViaName);

}  // namespace
}  // namespace docstore
