// graphd with documents stored as the storage back end stores them: the read by path, the create
// and the update, at 1,000 and 100,000 documents, and the cost of a durable commit against one
// bare flush of the disk.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "graphd/engine.h"

namespace {

using dbtype::Map;
using dbtype::Value;
using graphd::AccessMode;
using graphd::Engine;

// Matches the parent document by path, then creates the new node under it, labelled and linked by
// a relationship typed with $coll_id. SET doc = $props replaces every property, so the bookkeeping
// fields are set after it. With no matching parent the MATCH yields no rows and nothing is
// created.
const char kCreate[] =
    "\nMATCH (p:__DOC__) WHERE\n\tp.__coll_path__ = $parent_doc_coll_path AND\n\tp.__id__ = "
    "$parent_doc_id\nCREATE (p)-[:$($coll_id)]->(doc:__DOC__:$($coll_id))\nSET doc = "
    "$props,\n\tdoc.__store__ = $store,\n\tdoc.__coll_path__ = $coll_path,\n\tdoc.__id__ = "
    "$id,\n\tdoc.__create_time__ = datetime({timezone: 'UTC'}),\n\tdoc.__update_time__ = "
    "datetime({timezone: 'UTC'})\nRETURN elementId(doc) as nodeRef, doc.__update_time__ as "
    "update_time";
// SET doc = $props also wipes __create_time__, so the WITH keeps the old value and the SET writes
// it back. No parent parameters are used.
const char kUpdate[] =
    "\nMATCH (doc:__DOC__:$($coll_id)) WHERE\n\tdoc.__coll_path__ = $coll_path AND\n\tdoc.__id__ "
    "= $id\nWITH doc, doc.__create_time__ AS createTime\nSET doc = $props,\n\tdoc.__store__ = "
    "$store,\n\tdoc.__coll_path__ = $coll_path,\n\tdoc.__id__ = $id,\n\tdoc.__update_time__ = "
    "datetime({timezone: 'UTC'}),\n\tdoc.__create_time__ = createTime\nRETURN elementId(doc) as "
    "nodeRef, doc.__update_time__ as update_time";
const char kRead[] =
    "\nMATCH (doc:__DOC__:$($coll_id)) WHERE\n\tdoc.__coll_path__ = $coll_path AND\n\tdoc.__id__ "
    "= $id\nRETURN properties(doc) as doc";
// The last MERGE makes the store node, with __coll_path__ "stores" and __id__ = $store_id, which
// kCreate matches as its parent; only that statement uses $store_id. The first constraint makes
// each (__coll_path__, __id__) pair unique.
const char* const kSchema[] = {
    "CREATE CONSTRAINT docstore_doc_path IF NOT EXISTS FOR (d:__DOC__) REQUIRE (d.__coll_path__, "
    "d.__id__) IS UNIQUE",
    "CREATE CONSTRAINT docstore_metadata IF NOT EXISTS FOR (m:__METADATA__) REQUIRE "
    "m.singleton_key IS UNIQUE",
    "CREATE INDEX `docstore_idx_doc_coll_path` IF NOT EXISTS FOR (n:`__DOC__`) ON "
    "(n.`__coll_path__`)",
    "CREATE INDEX `docstore_idx_doc_id` IF NOT EXISTS FOR (n:`__DOC__`) ON (n.`__id__`)",
    "CREATE INDEX `docstore_idx_doc_store_id` IF NOT EXISTS FOR (n:`__DOC__`) ON "
    "(n.`__store__`)",
    "\n\t\tMERGE (:__DOC__:__STORES__ {\n\t\t\t__store__: $store_id,\n\t\t\t__id__: $store_id, "
    "\n\t\t\t__coll_path__: \"stores\"\n\t\t})",
};

// Each statement runs as its own auto-commit write and is read to the end with one Fetch, so all
// of its work falls inside the timing. A failure at the run or at the fetch aborts the process.
void Must(Engine& e, const std::string& db, const std::string& text, Map params) {
  auto cursor = e.RunAutoCommit(db, graphd::Principal{"bench", {}, true}, AccessMode::kWrite, text,
                                std::move(params));
  if (!cursor.ok()) {
    std::fprintf(stderr, "%s\n", cursor.error().Message().c_str());
    std::abort();
  }
  std::vector<std::vector<Value>> rows;
  bool more = false;
  if (base::Error err = (*cursor)->Fetch(base::Background(), -1, &rows, &more)) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    std::abort();
  }
}

// For i = 7 this gives title "dashboard 7", deployment_id "dep-7" (ten values in turn), private
// false, version 7, score 2.333… and data.title "t7".
Map DocProps(int64_t i) {
  return Map{{"title", Value("dashboard " + std::to_string(i))},
             {"deployment_id", Value("dep-" + std::to_string(i % 10))},
             {"private", Value(i % 2 == 0)},
             {"version", Value(i)},
             {"score", Value(static_cast<double>(i) / 3)},
             {"data.title", Value("t" + std::to_string(i))},
             {"data.title.__encoded__", Value()},
             {"tags", Value(dbtype::List{Value("a"), Value("b")})}};
}

Map PathParams(const std::string& id) {
  return Map{{"parent_doc_coll_path", Value("stores")},
             {"parent_doc_id", Value("s1")},
             {"coll_id", Value("dashboards")},
             {"store", Value("s1")},
             {"coll_path", Value("stores/s1/dashboards")},
             {"id", Value(id)}};
}

// An engine holding `docs` documents of one collection, built once per size.
Engine& Loaded(int64_t docs) {
  // Engines are cached by size for the life of the process, so benchmarks with the same argument
  // share one engine, and documents BM_Create adds remain for BM_Update. Loading runs before the
  // timed loop of the first caller.
  static std::map<int64_t, std::unique_ptr<Engine>> engines;
  auto& slot = engines[docs];
  if (slot) return *slot;
  slot = std::move(Engine::Open({})).value();
  Must(*slot, "system", "CREATE DATABASE store", {});
  for (const char* s : kSchema) Must(*slot, "store", s, {{"store_id", Value("s1")}});
  for (int64_t i = 0; i < docs; ++i) {
    Map p = PathParams("doc" + std::to_string(i));
    p["props"] = Value(DocProps(i));
    Must(*slot, "store", kCreate, std::move(p));
  }
  return *slot;
}

void BM_ReadByPath(benchmark::State& state) {
  Engine& e = Loaded(state.range(0));
  int64_t i = 0;
  for (auto _ : state) {
    Map p{{"coll_id", Value("dashboards")},
          {"coll_path", Value("stores/s1/dashboards")},
          {"id", Value("doc" + std::to_string((i++ * 7919) % state.range(0)))}};
    Must(e, "store", kRead, std::move(p));
  }
}

void BM_Create(benchmark::State& state) {
  Engine& e = Loaded(state.range(0));
  // The counter is static so ids keep growing across the framework's repeated calls and across
  // both sizes. A reused id would violate the uniqueness constraint and abort in Must.
  static int64_t next = 0;
  for (auto _ : state) {
    Map p = PathParams("new" + std::to_string(state.range(0)) + "_" + std::to_string(next++));
    // next has already advanced here, so the document new1000_0 gets DocProps(1).
    p["props"] = Value(DocProps(next));
    Must(e, "store", kCreate, std::move(p));
  }
}

void BM_Update(benchmark::State& state) {
  Engine& e = Loaded(state.range(0));
  int64_t i = 0;
  for (auto _ : state) {
    int64_t n = (i++ * 7919) % state.range(0);
    Map p = PathParams("doc" + std::to_string(n));
    p.erase("parent_doc_coll_path");
    p.erase("parent_doc_id");
    // i has already advanced, so n + i never equals n and each update changes the values. For
    // example, doc0 first gets DocProps(1).
    p["props"] = Value(DocProps(n + i));
    Must(e, "store", kUpdate, std::move(p));
  }
}

BENCHMARK(BM_ReadByPath)->Arg(1000)->Arg(100000);
BENCHMARK(BM_Create)->Arg(1000)->Arg(100000);
BENCHMARK(BM_Update)->Arg(1000)->Arg(100000);

std::filesystem::path BenchDir(const char* name) {
  auto dir = std::filesystem::temp_directory_path() /
             (std::string("graphd_bench_") + name + "_" + std::to_string(::getpid()));
  // The pid keeps concurrent runs apart, and removal clears leftovers from an earlier run. The
  // directory is not created here.
  std::filesystem::remove_all(dir);
  return dir;
}

// A create committed durably: the log append and its flush included.
void BM_DurableCreate(benchmark::State& state) {
  auto dir = BenchDir("durable");
  {
    graphd::EngineOptions o;
    o.data_dir = dir.string();
    auto e = std::move(Engine::Open(o)).value();
    Must(*e, "system", "CREATE DATABASE store", {});
    for (const char* s : kSchema) Must(*e, "store", s, {{"store_id", Value("s1")}});
    int64_t i = 0;
    // Each call gets a fresh directory and engine, so ids can restart at d0 without breaking the
    // uniqueness constraint.
    for (auto _ : state) {
      Map p = PathParams("d" + std::to_string(i));
      p["props"] = Value(DocProps(i++));
      Must(*e, "store", kCreate, std::move(p));
    }
  }
  // The engine is destroyed with the inner scope, before its directory is removed.
  std::filesystem::remove_all(dir);
}

// One small append and fdatasync on a file in the same directory: the floor of a durable commit.
void BM_BareFlush(benchmark::State& state) {
  auto dir = BenchDir("flush");
  std::filesystem::create_directories(dir);
  std::string path = (dir / "f").string();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  std::string record(600, 'x');
  for (auto _ : state) {
    if (::write(fd, record.data(), record.size()) < 0 || ::fdatasync(fd) != 0) std::abort();
  }
  ::close(fd);
  std::filesystem::remove_all(dir);
}

// Both benchmarks wait on the disk rather than the CPU, so wall-clock time is measured.
BENCHMARK(BM_DurableCreate)->UseRealTime();
BENCHMARK(BM_BareFlush)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
