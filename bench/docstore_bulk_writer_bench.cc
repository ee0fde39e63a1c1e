// The bulk writer against the in-memory back end: how long 10,000 writes take end to end (bound
// by the writer's rate limit of 10,000 per second), and what queueing one write costs when the
// rate limit never waits.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libs/docstore/bulk_writer.h"
#include "libs/docstore/client.h"
#include "libs/docstore/docstoretest/fake_clock.h"
#include "libs/docstore/docstoretest/memory_backend.h"
#include "libs/docstore/writes.h"
#include "libs/fields/record.h"

namespace {

struct Item {
  std::string title = {};
  std::string description = {};
  int64_t position = 0;
  docstoredata::Timestamp create_time{};
  docstoredata::Timestamp update_time{};
};
BOOST_DESCRIBE_STRUCT(Item, (), (title, description, position, create_time, update_time))
KIV_FIELD_TAGS(Item, R"(docstore:"title")", R"(docstore:"description,omitempty")",
               R"(docstore:"position")", R"(docstore:"create_time,serverTimestamp")",
               R"(docstore:"update_time,serverTimestamp")")

// Answers every write of a batch as done and keeps nothing, so that the queueing benchmark
// measures the writer and not the growth of a stored data set.
class DiscardingBackend : public docstoretest::MemoryBackend {
 public:
  DiscardingBackend() : MemoryBackend("s1") {}
  base::Result<std::shared_ptr<docstoredata::BatchWriteResponse>> BatchWrite(
      const base::Context&, const docstoredata::BatchWriteRequest& req) override {
    auto resp = std::make_shared<docstoredata::BatchWriteResponse>();
    for (size_t i = 0; i < req.Writes.size(); ++i) {
      resp->WriteResults.push_back(std::make_shared<docstoredata::WriteResult>());
      resp->Status.push_back(std::make_shared<docstoredata::Status>());
    }
    return resp;
  }
};

std::vector<docstore::DocumentRef> Refs(const docstore::Client& client, size_t n) {
  std::vector<docstore::DocumentRef> refs;
  refs.reserve(n);
  docstore::CollectionRef items = client.Collection("items");
  for (size_t i = 0; i < n; ++i) refs.push_back(items.Doc("i" + std::to_string(i)));
  return refs;
}

// The system clock, counting the time the queueing thread spends waiting in it (the rate
// limiter's waits), so that the cost of queueing itself can be told apart.
class WaitMeasuringClock : public docstore::Clock {
 public:
  TimePoint Now() const override { return docstore::SystemClock().Now(); }
  base::Error SleepUntil(const base::Context& ctx, TimePoint when) override {
    if (std::this_thread::get_id() != owner_) return docstore::SystemClock().SleepUntil(ctx, when);
    const TimePoint start = Now();
    base::Error err = docstore::SystemClock().SleepUntil(ctx, when);
    waited_ += Now() - start;
    return err;
  }
  Duration waited() const { return waited_; }

 private:
  const std::thread::id owner_ = std::this_thread::get_id();
  Duration waited_{0};  // touched by the owner thread only
};

// 10,000 creates queued from one thread, then End, on the real clock. The counter
// queue_us_per_write is the time of the queueing calls without the rate limiter's waits.
void BM_BulkWriterTenThousandWrites(benchmark::State& state) {
  constexpr size_t kWrites = 10000;
  double queueing_us = 0;
  for (auto _ : state) {
    state.PauseTiming();
    docstore::Client client(std::make_shared<docstoretest::MemoryBackend>("s1"));
    std::vector<docstore::DocumentRef> refs = Refs(client, kWrites);
    WaitMeasuringClock clock;
    state.ResumeTiming();
    auto writer = client.BulkWriter(base::Background(), &clock);
    const auto start = clock.Now();
    for (size_t i = 0; i < kWrites; ++i) {
      auto job = writer->Create(refs[i], Item{.title = "t", .position = static_cast<int64_t>(i)});
      if (!job.ok()) state.SkipWithError(job.error().Message().c_str());
    }
    queueing_us +=
        std::chrono::duration<double, std::micro>(clock.Now() - start - clock.waited()).count();
    writer->End();
  }
  state.SetItemsProcessed(state.iterations() * kWrites);
  state.counters["queue_us_per_write"] = queueing_us / (state.iterations() * kWrites);
}
BENCHMARK(BM_BulkWriterTenThousandWrites)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// The cost of one queueing call (checks, building the write, the limiter, the batcher) with a
// clock on which the limiter's waits pass at once; the batches are sent meanwhile.
void BM_BulkWriterQueueing(benchmark::State& state) {
  docstore::Client client(std::make_shared<DiscardingBackend>());
  std::vector<docstore::DocumentRef> refs = Refs(client, state.max_iterations);
  docstoretest::FakeClock clock;
  clock.AutoAdvance(std::chrono::milliseconds(1));
  auto writer = client.BulkWriter(base::Background(), &clock);
  size_t i = 0;
  for (auto _ : state) {
    auto job = writer->Create(refs[i], Item{.title = "t", .position = static_cast<int64_t>(i)});
    benchmark::DoNotOptimize(job);
    ++i;
  }
  writer->End();  // after the timed loop
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BulkWriterQueueing)->Unit(benchmark::kMicrosecond)->Iterations(100000);

// The share of queueing that builds the write (encoding the record included), on one thread.
void BM_BuildCreateWrite(benchmark::State& state) {
  docstore::Client client(std::make_shared<DiscardingBackend>());
  docstore::DocumentRef ref = client.Doc("items/i1");
  int64_t i = 0;
  for (auto _ : state) {
    auto writes = docstore::newCreateWrites(ref, Item{.title = "t", .position = i++});
    benchmark::DoNotOptimize(writes);
  }
}
BENCHMARK(BM_BuildCreateWrite)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
