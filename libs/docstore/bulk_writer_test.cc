/*
 * Tests the bulk writer against the fixture's back end with a fake clock. They cover batch sizes
 * and timing, the one-write-per-document rule, refused calls, separate outcomes within one batch,
 * context cancellation, a whole-call failure, and queueing from many threads.
 */
#include "libs/docstore/bulk_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "libs/docstore/docstoretest/fake_clock.h"
#include "libs/docstore/markers.h"
#include "libs/docstore/testing_records_test.h"

namespace docstore {
namespace {

namespace dd = docstoredata;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class BulkWriterTest : public ClientTest {
 protected:
  // The fake clock is set to auto-advance in 1 ms steps; every writer in these tests runs its
  // limiter and timer on it.
  BulkWriterTest() { clock_.AutoAdvance(std::chrono::milliseconds(1)); }

  // Each writer uses the fixture's fake clock, with a background context unless a test passes its
  // own.
  std::shared_ptr<BulkWriter> NewWriter(const base::Context& ctx = base::Background()) {
    return client_.BulkWriter(ctx, &clock_);
  }

  // Also checks that every request targeted the store path "stores/s1" and carried no labels.
  std::vector<size_t> BatchSizes() {
    std::vector<size_t> sizes;
    for (const auto& req : backend_->batch_writes()) {
      EXPECT_EQ(req.Database, "stores/s1");
      EXPECT_THAT(req.Labels, IsEmpty());
      sizes.push_back(req.Writes.size());
    }
    return sizes;
  }

  DocumentRef Doc(int i) { return client_.Doc("apps/a" + std::to_string(i)); }

  docstoretest::FakeClock clock_;
};

// Of the 45 writes, the 20th and 40th Add each hand over a full batch by count, and the last 5 are
// handed over at End. Handler threads finish in any order, so the sizes are compared unordered.
TEST_F(BulkWriterTest, BatchesOfTwentyAndTheRestAtEnd) {
  auto writer = NewWriter();
  std::vector<std::shared_ptr<BulkWriterJob>> jobs;
  for (int i = 0; i < 45; ++i) {
    auto job = writer->Create(Doc(i), App{.n = i});
    ASSERT_TRUE(job.ok()) << job.error().Message();
    jobs.push_back(*job);
  }
  writer->End();
  // End returned after all three calls returned.
  EXPECT_THAT(BatchSizes(), ::testing::UnorderedElementsAre(20, 20, 5));
  EXPECT_EQ(backend_->Paths().size(), 45u);
  for (auto& job : jobs) {
    auto result = job->Results();
    ASSERT_TRUE(result.ok()) << result.error().Message();
    // processResults leaves UpdateTime at its default when the back end gave none, so a
    // non-default value proves a real result reached the job.
    EXPECT_NE(result->UpdateTime, dd::Timestamp{});
  }
  // Each write carries its builder's precondition.
  EXPECT_FALSE(dd::GetExists(backend_->batch_writes()[0].Writes[0]->CurrentDocument));
}

// `first` is read before the first Add, so the batch is due no earlier than one second after
// `first`, and at 999 ms nothing may have been sent.
TEST_F(BulkWriterTest, PartialBatchGoesOneSecondAfterItsFirstWrite) {
  auto writer = NewWriter();
  const auto first = clock_.Now();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(writer->Create(Doc(i), App{}).ok());
  clock_.Advance(first + std::chrono::milliseconds(999) - clock_.Now());
  EXPECT_THAT(backend_->batch_writes(), IsEmpty());
  // Whether the timer or Flush hands the batch over, the three writes must go as one batch.
  clock_.Advance(std::chrono::milliseconds(1));
  writer->Flush();  // returns once the handed-over batch was handled
  EXPECT_THAT(BatchSizes(), ElementsAre(3));
}

// Every kind of second write is refused. So is a ref built through the collection, because the
// path set is keyed on the short path.
TEST_F(BulkWriterTest, OneWritePerDocumentPerWriter) {
  auto writer = NewWriter();
  ASSERT_TRUE(writer->Create(Doc(1), App{}).ok());
  for (auto second :
       {writer->Update(Doc(1), {{.Path = "n", .Value = 2}}), writer->Delete(Doc(1)),
        writer->Set(Doc(1), App{}), writer->Create(client_.Collection("apps").Doc("a1"), App{})}) {
    EXPECT_EQ(second.error().Message(),
              "docstore: BulkWriter received duplicate write for path: apps/a1");
  }
  writer->End();
  // The path set belongs to one writer, so a new writer accepts the same document again.
  auto next = NewWriter();
  EXPECT_TRUE(next->Update(Doc(1), {{.Path = "n", .Value = 2}}).ok());
  next->End();
}

// The path is claimed before the write is built, so a Create whose build fails still blocks a
// later write to apps/a1.
TEST_F(BulkWriterTest, AFailedBuildStillClaimsThePath) {
  auto writer = NewWriter();
  auto bad = writer->Create(Doc(1), Unstorable{});
  EXPECT_THAT(bad.error().Message(), ::testing::StartsWith("docstore: cannot create a1 with "));
  EXPECT_THAT(bad.error().Message(), ::testing::HasSubstr(". docstore: cannot convert type"));
  EXPECT_EQ(writer->Create(Doc(1), App{}).error().Message(),
            "docstore: BulkWriter received duplicate write for path: apps/a1");
  // An empty update list fails in the builder, and its error is wrapped with the document ID.
  EXPECT_EQ(writer->Update(Doc(2), {}).error().Message(),
            "docstore: cannot update doc a2. docstore: no paths to update");
  writer->End();
}

TEST_F(BulkWriterTest, RefusedCalls) {
  auto writer = NewWriter();
  // A default DocumentRef is refused before any path is claimed.
  EXPECT_EQ(writer->Create(DocumentRef(), App{}).error().Message(),
            "docstore: nil document contents");
  writer->End();
  writer->End();  // harmless
  const std::string closed = "docstore: BulkWriter has been closed";
  // After End, each queueing call answers the closed error before it looks at the document.
  EXPECT_EQ(writer->Create(Doc(1), App{}).error().Message(), closed);
  EXPECT_EQ(writer->Set(Doc(2), App{}).error().Message(), closed);
  EXPECT_EQ(writer->Update(Doc(3), {{.Path = "n", .Value = 1}}).error().Message(), closed);
  EXPECT_EQ(writer->Delete(Doc(4)).error().Message(), closed);
  EXPECT_THAT(backend_->batch_writes(), IsEmpty());  // nothing queued: End sent nothing
}

// Four writes in one batch each get their own outcome from their own status. The Create of the
// pre-created document fails with AlreadyExists and the Update of a missing document fails with
// NotFound, while the other two succeed.
TEST_F(BulkWriterTest, EachWriteOfABatchSucceedsOrFailsOnItsOwn) {
  ASSERT_TRUE(Doc(1).Create(ctx_, App{}).ok());
  auto writer = NewWriter();
  auto exists = writer->Create(Doc(1), App{});
  auto fresh = writer->Create(Doc(2), App{});
  auto update = writer->Update(Doc(3), {{.Path = "n", .Value = 1}});  // missing document
  auto del = writer->Delete(Doc(4));
  writer->End();
  ASSERT_THAT(BatchSizes(), ElementsAre(4));

  auto r1 = (*exists)->Results();
  EXPECT_EQ(dd::CodeOf(r1.error()), dd::Code::kAlreadyExists);
  EXPECT_EQ(dd::StatusFromError(r1.error()).message, "document already exists");
  EXPECT_TRUE((*fresh)->Results().ok());
  EXPECT_EQ(dd::CodeOf((*update)->Results().error()), dd::Code::kNotFound);
  EXPECT_TRUE((*del)->Results().ok());
}

TEST_F(BulkWriterTest, ResultsAnswerTheSameEveryTime) {
  auto writer = NewWriter();
  auto job = writer->Create(Doc(1), App{});
  writer->End();
  auto first = (*job)->Results();
  auto second = (*job)->Results();
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->UpdateTime, second->UpdateTime);
}

// The context ends after the first Create but before anything is sent. deliver finds ctx_.Err()
// set and settles both jobs with it without calling BatchWrite.
TEST_F(BulkWriterTest, EndedContextDropsUnsentBatches) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto writer = NewWriter(ctx);
  auto job = writer->Create(Doc(1), App{});
  ASSERT_TRUE(job.ok());
  cancel();
  auto late = writer->Create(Doc(2), App{});  // the limiter's wait fails; it is queued anyway
  ASSERT_TRUE(late.ok());
  writer->End();
  EXPECT_THAT(backend_->batch_writes(), IsEmpty());
  EXPECT_EQ((*job)->Results().error(), base::Canceled());
  EXPECT_EQ((*late)->Results().error(), base::Canceled());
}

// Results blocks on a job that is not settled before cancel. The context's callback wakes it, and
// the answer is the cancellation, which stays cached after End settles the batch.
TEST_F(BulkWriterTest, ResultsWaitEndsWithTheContext) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto writer = NewWriter(ctx);
  auto job = writer->Create(Doc(1), App{});
  std::thread waiter([&, job = *job] { EXPECT_EQ(job->Results().error(), base::Canceled()); });
  cancel();
  waiter.join();
  writer->End();
}

// A back end whose BatchWrite call fails as a whole.
class FailingBatchBackend : public docstoretest::MemoryBackend {
 public:
  FailingBatchBackend() : MemoryBackend("s1") {}
  base::Result<std::shared_ptr<dd::BatchWriteResponse>> BatchWrite(
      const base::Context&, const dd::BatchWriteRequest&) override {
    return base::New("connection lost");
  }
};

// A call that fails as a whole gives every job of its batch the call's own error.
TEST_F(BulkWriterTest, FailedCallFailsEveryJobOfTheBatch) {
  Client client(std::make_shared<FailingBatchBackend>());
  auto writer = client.BulkWriter(base::Background(), &clock_);
  auto a = writer->Create(client.Doc("apps/a"), App{});
  auto b = writer->Delete(client.Doc("apps/b"));
  writer->End();
  EXPECT_EQ((*a)->Results().error().Message(), "connection lost");
  EXPECT_EQ((*b)->Results().error().Message(), "connection lost");
}

// Eight threads each queue 30 Sets to distinct documents. Since t*100+i with i < 30 never overlaps
// between threads, all 240 writes are accepted and all succeed.
TEST_F(BulkWriterTest, ManyThreadsQueueOnOneWriter) {
  auto writer = NewWriter();
  std::vector<std::thread> threads;
  std::vector<std::vector<std::shared_ptr<BulkWriterJob>>> jobs(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        auto job = writer->Set(Doc(t * 100 + i), App{.n = i});
        ASSERT_TRUE(job.ok());
        jobs[t].push_back(*job);
      }
    });
  }
  for (auto& th : threads) th.join();
  writer->End();
  EXPECT_EQ(backend_->Paths().size(), 240u);
  for (auto& list : jobs) {
    for (auto& job : list) EXPECT_TRUE(job->Results().ok());
  }
}

// Eight Creates race for one path. The insert under docUpdatePathsLock_ lets exactly one through,
// and the other seven get the duplicate error.
TEST_F(BulkWriterTest, ConcurrentWritesToOneDocumentLetOneThrough) {
  auto writer = NewWriter();
  std::atomic<int> accepted{0}, refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      auto job = writer->Create(Doc(1), App{});
      (job.ok() ? accepted : refused)++;
    });
  }
  for (auto& th : threads) th.join();
  writer->End();
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(refused, 7);
}

}  // namespace
}  // namespace docstore
