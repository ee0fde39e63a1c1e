// One client used from many threads at once: every operation kind, on shared and on separate
// documents. Meant to run under the address and undefined-behaviour sanitizers.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "libs/docstore/bulk_writer.h"
#include "libs/docstore/docstoretest/fake_clock.h"
#include "libs/docstore/iterators.h"
#include "libs/docstore/markers.h"
#include "libs/docstore/query.h"
#include "libs/docstore/snapshot.h"
#include "libs/docstore/testing_records_test.h"

namespace docstore {
namespace {

// Runs one shared client from kThreads threads at once, kRounds rounds each. Every round creates
// its own document under "apps", updates it, overwrites the title of the one shared document,
// reads the document back, queries for it, and queues a child "pages" document on a single bulk
// writer. The writer is only ended after every thread has joined. Failures are counted in an
// atomic instead of asserted inside the threads. The end checks then expect 8 × 25 = 200 app
// documents and 2 × 200 + 1 = 401 stored paths.
constexpr int kThreads = 8;
constexpr int kRounds = 25;

TEST_F(ClientTest, ManyThreadsShareOneClient) {
  ASSERT_TRUE(client_.Doc("shared/one").Create(ctx_, App{.n = 0}).ok());
  docstoretest::FakeClock clock;
  clock.AutoAdvance(std::chrono::milliseconds(1));
  auto writer = client_.BulkWriter(ctx_, &clock);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      CollectionRef apps = client_.Collection("apps");
      for (int i = 0; i < kRounds; ++i) {
        const std::string id = "t" + std::to_string(t) + "_" + std::to_string(i);
        DocumentRef doc = apps.Doc(id);
        // The && chain stops at the first failed step, so a round counts at most one failure.
        bool ok = doc.Create(ctx_, App{.title = id, .n = i}).ok() &&
                  doc.Update(ctx_, {{.Path = "update_time", .Value = ServerTimestamp}}).ok() &&
                  client_.Doc("shared/one").Update(ctx_, {{.Path = "title", .Value = id}}).ok();
        SnapshotAndError got = doc.Get(ctx_);
        App app;
        // DataTo returns an error object, so a false one means the decode succeeded.
        ok = ok && !got.err && !got.snapshot->DataTo(&app) && app.title == id;
        // Ids combine thread and round (e.g. "t3_12"), so exactly one "apps" document has this
        // title; the shared document holds the same title but lives in "shared", outside the
        // query.
        auto found = apps.Where("title", "==", id).Documents(ctx_).GetAll();
        ok = ok && found.ok() && found->size() == 1;
        ok = ok && writer->Create(doc.Collection("pages").Doc("p"), App{}).ok();
        // Runs in rounds 0, 5, 10, 15 and 20, so five batch reads per thread.
        if (i % 5 == 0) ok = ok && client_.GetAll(ctx_, {doc, client_.Doc("shared/one")}).ok();
        if (!ok) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  // Called only after all joins, so no thread can still be queuing Creates when the writer ends,
  // and the page documents are in place before the path count.
  writer->End();
  EXPECT_EQ(failures, 0);
  auto refs = client_.Collection("apps").DocumentRefs(ctx_).GetAll();
  ASSERT_TRUE(refs.ok());
  EXPECT_EQ(refs->size(), static_cast<size_t>(kThreads * kRounds));
  // One app document and one page per round, plus "shared/one": 2 × 8 × 25 + 1 = 401.
  EXPECT_EQ(backend_->Paths().size(), static_cast<size_t>(2 * kThreads * kRounds + 1));
}

}  // namespace
}  // namespace docstore
