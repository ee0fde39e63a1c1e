// The bootstrap's statements run by graphd's engine in this process: with profiling on every
// statement but the index statements carries "CYPHER 5 PROFILE ", a second start on the same
// storage database finds everything in place and creates nothing, and the version the server
// reports decides whether it is accepted.
#include <gtest/gtest.h>

#include "graphd/engine.h"
#include "libs/docstore/orvaneclient/bootstrap.h"
#include "libs/docstore/orvaneclient/layout.h"
#include "tests/docstore/engine_backend.h"

namespace {

namespace dbtype = orvane::dbtype;

// The number of rows of a statement on the storage database.
size_t Count(graphd::Engine& engine, const std::string& statement) {
  // Runs read-only as the admin on the storage database kiv. A failed start or fetch records the
  // expectation and returns 0, so the count comparison also fails.
  auto cursor = engine.RunAutoCommit("kiv", testing_graphd::Admin(), graphd::AccessMode::kRead,
                                     statement, {});
  EXPECT_TRUE(cursor.ok()) << statement << ": " << cursor.error().Message();
  if (!cursor.ok()) return 0;
  std::vector<std::vector<dbtype::Value>> rows;
  bool more = true;
  // Fetches batches of up to 100 rows until the cursor reports no more. The count is the size of
  // rows after the last batch.
  while (more) {
    base::Error err = (*cursor)->Fetch(base::Background(), 100, &rows, &more);
    EXPECT_TRUE(err.ok()) << statement << ": " << err.Message();
    if (err) return 0;
  }
  return rows.size();
}

// Bootstraps main, other, then main again on one in-process engine. The third run must find
// everything and create nothing, so the counts are 1 metadata node and 2 store nodes, not 3.
TEST(EngineBootstrapTest, ProfiledFreshStartThenSecondStart) {
  auto engine = graphd::Engine::Open({});
  ASSERT_TRUE(engine.ok()) << engine.error().Message();
  testing_graphd::EngineGraph graph(**engine);
  orvaneclient::bootstrapTarget target{"kiv", "main", orvaneclient::kStorageVersion,
                                       true,  {},     false};
  for (const char* store : {"main", "other", "main"}) {
    // The same target is reused, and only its store ID changes from one bootstrap to the next.
    target.storeID = store;
    base::Error err =
        orvaneclient::bootstrapStorage(graph, target, logger::Logger(), base::Background());
    ASSERT_TRUE(err.ok()) << store << ": " << err.Message();
  }
  EXPECT_EQ(
      Count(**engine, "MATCH (m:__METADATA__ {storage_version: 'v1'}) RETURN m.singleton_key AS k"),
      1u);
  EXPECT_EQ(Count(**engine, "MATCH (s:__DOC__:__STORES__) RETURN s.__id__ AS id"), 2u);
  // The connectivity probe leaves no node behind.
  EXPECT_EQ(Count(**engine, "MATCH (n:_kiv_connectivity_check) RETURN n.verified AS v"), 0u);
  // All three managed indexes must be RANGE indexes that no constraint owns.
  EXPECT_EQ(Count(**engine,
                  "SHOW INDEXES YIELD name, type, owningConstraint WHERE name STARTS WITH "
                  "'docstore_idx_' AND type = 'RANGE' AND owningConstraint IS NULL RETURN "
                  "name"),
            3u);
  // Both uniqueness constraints show up through the indexes that back them.
  EXPECT_EQ(Count(**engine,
                  "SHOW INDEXES YIELD owningConstraint WHERE owningConstraint IN "
                  "['docstore_doc_path', 'docstore_metadata'] RETURN owningConstraint"),
            2u);
}

// Each case opens a fresh engine that reports its own version. 5.26.0 is accepted as semver and
// 2025.01.0 as calver, while 5.25.3 is refused with the full message.
TEST(EngineBootstrapTest, KernelVersionReportedByTheServer) {
  struct Case {
    std::string version;
    std::string want;  // empty: passes
  } cases[] = {
      {"5.26.0", ""},
      {"2025.01.0", ""},
      {"5.25.3",
       "failed to verify Orvane components: the Orvane kernel version 5.25.3 failed to meet the "
       "minimum required version (semver: 5.26, calver: 2025)"},
  };
  for (const Case& c : cases) {
    graphd::EngineOptions options;
    options.version = c.version;
    auto engine = graphd::Engine::Open(options);
    ASSERT_TRUE(engine.ok()) << engine.error().Message();
    testing_graphd::EngineGraph graph(**engine);
    orvaneclient::bootstrapTarget target{"kiv", "main", orvaneclient::kStorageVersion,
                                         false, {},     false};
    base::Error err =
        orvaneclient::bootstrapStorage(graph, target, logger::Logger(), base::Background());
    // An empty expected message means the bootstrap returned an error whose message is empty, that
    // is, success.
    EXPECT_EQ(err.Message(), c.want) << c.version;
  }
}

}  // namespace
