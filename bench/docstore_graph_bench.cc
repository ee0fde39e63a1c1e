// DocumentRef.Get and DocumentRef.Set through the document store and its graph back end, beside
// the same statements sent bare (the peer), in one run; the document store's overhead is the
// ratio of each pair.
//
// Two set-ups: "Bolt" runs against a graphd program through the database client (the peer sends
// the statements through the driver directly); "Engine" runs the statements on graphd's engine in
// this process (the peer runs them on the engine directly), which shows the back end's own cost
// without the network.
#include <benchmark/benchmark.h>

#include <any>
#include <memory>
#include <string>

#include "graphd/engine.h"
#include "libs/docstore/client.h"
#include "libs/docstore/orvaneclient/options.h"
#include "libs/fields/record.h"
#include "orvane/auth/auth.h"
#include "orvane/driver.h"
#include "orvane/execute_query.h"
#include "orvane/session.h"
#include "tests/docstore/engine_backend.h"
#include "tests/docstore/graphd_process.h"

namespace {

namespace dbtype = orvane::dbtype;

struct Page {
  std::string title = {};
  int64_t n = 0;
};
BOOST_DESCRIBE_STRUCT(Page, (), (title, n))
KIV_FIELD_TAGS(Page, R"(docstore:"title")", R"(docstore:"n")")

constexpr char kDatabase[] = "kiv";
// The store name given to both clients, which SetParams also uses as the parent document's id
// under the collection path "stores".
constexpr char kStore[] = "bench";

// The statements the back end sends for the two operations, and their parameters.
constexpr char kGet[] =
    "CYPHER 5 \nMATCH (doc:__DOC__:$($coll_id)) WHERE\n\tdoc.__coll_path__ = $coll_path "
    "AND\n\tdoc.__id__ = $id\nRETURN properties(doc) as doc";
// MERGE creates the document under its parent only when no node with these keys exists; coalesce
// keeps the create time of an existing node, so repeated runs only move __update_time__ forward.
constexpr char kSet[] =
    "CYPHER 5 \nMATCH (p:__DOC__) WHERE\n\tp.__coll_path__ = $parent_doc_coll_path AND\n\tp.__id__ "
    "= $parent_doc_id\nMERGE (p)-[:$($coll_id)]->(doc:__DOC__:$($coll_id) {\n\t__store__: "
    "$store,\n\t__coll_path__: $coll_path,\n\t__id__: $id\n})\nWITH doc, "
    "coalesce(doc.__create_time__, datetime({timezone: 'UTC'})) AS targetCreateTime\nSET doc = "
    "$props,\n\tdoc.__store__ = $store,\n\tdoc.__coll_path__ = $coll_path,\n\tdoc.__id__ = "
    "$id,\n\tdoc.__update_time__ = datetime({timezone: 'UTC'}),\n\tdoc.__create_time__ = "
    "targetCreateTime\nRETURN elementId(doc) as nodeRef, doc.__update_time__ as update_time";

// These address collection "pages", id "p1", the document both fixtures write before any benchmark
// runs, so every bare Get matches one node.
dbtype::Map GetParams() {
  return {{"coll_path", "stores/bench/pages"}, {"coll_id", "pages"}, {"id", "p1"}};
}

// The bare Set writes "p3" rather than the docstore Set's "p2", so the two benchmarks never
// overwrite each other's document; each property comes with an "__encoded__" companion set to
// null.
dbtype::Map SetParams(int64_t n) {
  return {{"parent_doc_coll_path", "stores"},
          {"parent_doc_id", kStore},
          {"coll_id", "pages"},
          {"store", kStore},
          {"coll_path", "stores/bench/pages"},
          {"id", "p3"},
          {"props", dbtype::Map{{"title", "kiv"},
                                {"title.__encoded__", nullptr},
                                {"n", n},
                                {"n.__encoded__", nullptr}}}};
}

// Each step returns early on failure and leaves ready false, which makes Ready skip every Bolt
// benchmark.
struct BoltFixture {
  BoltFixture() {
    // Without a running graphd, neither the client nor the driver is made.
    if (!graphd.running()) return;
    auto c = docstore::NewClientWithStore(
        ctx, kStore,
        {orvaneclient::WithOrvaneURI(graphd.bolt_uri()),
         orvaneclient::WithBasicAuth(testing_graphd::kUser, testing_graphd::kPassword),
         orvaneclient::WithOrvaneDatabase(kDatabase)});
    if (!c.ok()) return;
    client = *c;
    auto d = orvane::NewDriver(
        graphd.bolt_uri(), orvane::auth::StaticTokenManager(orvane::auth::BasicAuth(
                               testing_graphd::kUser, testing_graphd::kPassword)));
    if (!d.ok()) return;
    driver = *d;
    // ready is set only when the seed write of p1 succeeds, so the Get benchmarks never read a
    // missing document.
    ready = client.Doc("pages/p1").Set(ctx, Page{.title = "kiv", .n = 1}).ok();
  }

  base::Context ctx;
  testing_graphd::GraphdProcess graphd;
  docstore::Client client;
  std::shared_ptr<orvane::Driver> driver;
  bool ready = false;
};

struct EngineFixture {
  EngineFixture() {
    // The engine runs in this process, so no statement crosses a network.
    auto e = graphd::Engine::Open({});
    if (!e.ok()) return;
    engine = std::move(*e);
    auto c = testing_graphd::NewEngineClient(ctx, *engine, kStore, kDatabase);
    if (!c.ok()) return;
    client = *c;
    ready = client.Doc("pages/p1").Set(ctx, Page{.title = "kiv", .n = 1}).ok();
  }

  // Runs one statement in a write transaction of the engine; false on a failure.
  bool Run(const char* text, dbtype::Map params) {
    // Every call opens and commits its own write transaction, so a bare Get pays for BEGIN and
    // COMMIT just as a bare Set does.
    auto tx = engine->Begin(kDatabase, testing_graphd::Admin(), graphd::AccessMode::kWrite);
    if (!tx.ok()) return false;
    auto cursor = (*tx)->Run(text, std::move(params));
    if (!cursor.ok()) return false;
    std::vector<std::vector<dbtype::Value>> rows;
    bool more = true;
    // Fetch takes up to 1,000 rows at a time and clears more once the cursor is drained; a
    // returned error ends the run with false.
    while (more) {
      if ((*cursor)->Fetch(ctx, 1000, &rows, &more)) return false;
    }
    benchmark::DoNotOptimize(rows);
    // The statement counts as done only when the commit succeeds.
    return (*tx)->Commit(ctx).ok();
  }

  base::Context ctx;
  std::unique_ptr<graphd::Engine> engine;
  docstore::Client client;
  bool ready = false;
};

// One fixture per type, built on the first call and never destroyed, so the Bolt fixture's graphd
// and the engine outlive every benchmark; a set-up that failed is not retried, and each later
// benchmark of that type is skipped.
template <typename F>
F* Ready(benchmark::State& state) {
  static F* fixture = new F();
  if (fixture->ready) return fixture;
  state.SkipWithError("the set-up could not be started");
  return nullptr;
}

template <typename F>
void BM_DocstoreGet(benchmark::State& state) {
  F* f = Ready<F>(state);
  if (f == nullptr) return;
  // Reads the document the fixture seeded, so each Get returns one snapshot.
  docstore::DocumentRef ref = f->client.Doc("pages/p1");
  for (auto _ : state) {
    auto got = ref.Get(f->ctx);
    if (got.err) state.SkipWithError(got.err.Message().c_str());
    benchmark::DoNotOptimize(got.snapshot);
  }
}

template <typename F>
void BM_DocstoreSet(benchmark::State& state) {
  F* f = Ready<F>(state);
  if (f == nullptr) return;
  docstore::DocumentRef ref = f->client.Doc("pages/p2");
  int64_t n = 0;
  for (auto _ : state) {
    // ++n gives each write a new value (1, 2, 3, …), so no Set repeats the stored record.
    auto got = ref.Set(f->ctx, Page{.title = "kiv", .n = ++n});
    if (!got.ok()) state.SkipWithError(got.error().Message().c_str());
  }
}

void BM_BoltBareGet(benchmark::State& state) {
  BoltFixture* f = Ready<BoltFixture>(state);
  if (f == nullptr) return;
  for (auto _ : state) {
    // GetParams is rebuilt inside the timed loop, so building the map counts toward each query, as
    // it would for any caller.
    auto got = orvane::ExecuteQuery<orvane::EagerResult>(
        f->ctx, f->driver, kGet, GetParams(), orvane::EagerResultTransformer,
        {orvane::ExecuteQueryWithDatabase(kDatabase)});
    if (!got.ok()) state.SkipWithError(got.error().Message().c_str());
    benchmark::DoNotOptimize(got);
  }
}

void BM_BoltBareSet(benchmark::State& state) {
  BoltFixture* f = Ready<BoltFixture>(state);
  if (f == nullptr) return;
  int64_t n = 0;
  for (auto _ : state) {
    // The parameters are built per iteration, matching the engine's bare Set, which also builds
    // them inside its loop.
    const dbtype::Map params = SetParams(++n);
    orvane::SessionConfig config;
    config.DatabaseName = kDatabase;
    // A fresh session per write and its close are part of the measured cost; a failure to close is
    // ignored.
    std::shared_ptr<orvane::Session> session = f->driver->NewSession(f->ctx, config);
    auto done = session->ExecuteWrite(
        f->ctx, [&](orvane::ManagedTransaction& tx) -> base::Result<std::any> {
          KIV_ASSIGN_OR_RETURN(auto result, tx.Run(f->ctx, kSet, params));
          // Collect drains the records before Consume reads the summary, so the write has fully
          // finished before the transaction function returns.
          KIV_ASSIGN_OR_RETURN(auto records, result->Collect(f->ctx));
          KIV_ASSIGN_OR_RETURN(auto summary, result->Consume(f->ctx));
          benchmark::DoNotOptimize(records);
          return std::any();
        });
    (void)session->Close(f->ctx);
    if (!done.ok()) state.SkipWithError(done.error().Message().c_str());
  }
}

void BM_EngineBareGet(benchmark::State& state) {
  EngineFixture* f = Ready<EngineFixture>(state);
  if (f == nullptr) return;
  for (auto _ : state) {
    if (!f->Run(kGet, GetParams())) state.SkipWithError("the statement failed");
  }
}

void BM_EngineBareSet(benchmark::State& state) {
  EngineFixture* f = Ready<EngineFixture>(state);
  if (f == nullptr) return;
  int64_t n = 0;
  for (auto _ : state) {
    if (!f->Run(kSet, SetParams(++n))) state.SkipWithError("the statement failed");
  }
}

// Each docstore benchmark sits next to its bare peer so the ratio of a pair can be read off
// directly; real time is used because the work runs on the driver's, graphd's or the engine's
// threads as well as this one.
BENCHMARK(BM_DocstoreGet<BoltFixture>)->Name("BoltDocstoreGet")->UseRealTime();
BENCHMARK(BM_BoltBareGet)->Name("BoltBareGet")->UseRealTime();
BENCHMARK(BM_DocstoreSet<BoltFixture>)->Name("BoltDocstoreSet")->UseRealTime();
BENCHMARK(BM_BoltBareSet)->Name("BoltBareSet")->UseRealTime();
BENCHMARK(BM_DocstoreGet<EngineFixture>)->Name("EngineDocstoreGet")->UseRealTime();
BENCHMARK(BM_EngineBareGet)->Name("EngineBareGet")->UseRealTime();
BENCHMARK(BM_DocstoreSet<EngineFixture>)->Name("EngineDocstoreSet")->UseRealTime();
BENCHMARK(BM_EngineBareSet)->Name("EngineBareSet")->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
