// BulkWriter: queues many independent single-document writes of one store and sends them to the
// back end in batches, one BatchWrite call per batch.
//
// Queueing is paced by a token bucket (10000 writes per second, burst 1). A batch is sent when it
// holds 20 writes, one second after its first write, or at Flush/End; up to 500 batches may be in
// flight at once, each on a thread of its own. Each queued write answers a BulkWriterJob whose
// Results give that write's own outcome; the writes of a batch are not atomic together and
// nothing is retried. A writer writes each document at most once: a second write to the same
// document is refused, whatever the kinds of the two writes.
//
// A writer is bound to the context given at creation for its whole life. End closes it (later
// queueing calls fail with "docstore: BulkWriter has been closed"), sends what is left and waits
// for every batch. When the writer's context has ended before a batch is sent, the batch is
// dropped and the Results of its jobs answer the context's error. Every outcome stays readable
// from its job after End. Destroying a writer without End sends what is queued and waits, too.
//
// Thread safety: queueing calls, Flush and End may be called from any number of threads at once;
// Results of a job may be called from any thread, and every caller sees the same answer.
#pragma once

#include <atomic>
#include <boost/unordered/unordered_flat_set.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "libs/base/context.h"
#include "libs/base/error.h"
#include "libs/base/result.h"
#include "libs/docstore/bundler.h"
#include "libs/docstore/client.h"
#include "libs/docstore/clock.h"
#include "libs/docstore/document_ref.h"
#include "libs/docstore/rate_limiter.h"
#include "libs/docstore/write_options.h"
#include "libs/fields/type.h"

namespace docstore {

inline constexpr size_t maxBatchSize = 20;
inline constexpr int defaultStartingMaximumOpsPerSecond = 500;
inline constexpr double maxWritesPerSecond = 10000;

// One queued write and, once known, its outcome. Always held by std::shared_ptr.
class BulkWriterJob : public std::enable_shared_from_this<BulkWriterJob> {
 public:
  BulkWriterJob(std::shared_ptr<docstoredata::Write> write, base::Context ctx)
      : write_(std::move(write)), ctx_(std::move(ctx)) {}

  // Waits for the write's outcome, or for the end of the writer's context (whose error is then
  // the answer). The first answer is kept: later calls answer the same at once.
  base::Result<WriteResult> Results();

  const std::shared_ptr<docstoredata::Write>& write() const { return write_; }

  // Settles the job (called once, by the sender of its batch).
  void setError(base::Error err);
  void setResult(std::shared_ptr<docstoredata::WriteResult> result);

 private:
  struct bulkWriterResult {
    std::shared_ptr<docstoredata::WriteResult> result;
    base::Error err;
  };
  void settle(bulkWriterResult outcome);
  base::Result<WriteResult> processResults();

  const std::shared_ptr<docstoredata::Write> write_;
  const base::Context ctx_;

  // The one-place queue of the outcome.
  std::mutex queueLock_;
  std::condition_variable queueReady_;
  std::optional<bulkWriterResult> outcome_;  // guarded by queueLock_

  std::mutex resultsLock_;                           // one Results caller at a time
  std::optional<base::Result<WriteResult>> answer_;  // guarded by resultsLock_
};

class BulkWriter {
 public:
  // Use Client::BulkWriter.
  BulkWriter(const base::Context& ctx, Client client, std::string database, Clock& clock);
  ~BulkWriter();

  BulkWriter(const BulkWriter&) = delete;
  BulkWriter& operator=(const BulkWriter&) = delete;

  base::Result<std::shared_ptr<BulkWriterJob>> Create(const DocumentRef& ref, ValueView data);
  base::Result<std::shared_ptr<BulkWriterJob>> Set(const DocumentRef& ref, ValueView data,
                                                   const std::vector<const SetOption*>& opts = {});
  base::Result<std::shared_ptr<BulkWriterJob>> Update(
      const DocumentRef& ref, const std::vector<struct Update>& updates,
      const std::vector<const Precondition*>& preconditions = {});
  base::Result<std::shared_ptr<BulkWriterJob>> Delete(
      const DocumentRef& ref, const std::vector<const Precondition*>& preconditions = {});

  // Sends the batch being formed and returns once every batch formed so far has been handled.
  void Flush();
  // Closes the writer, then flushes. A second End only flushes.
  void End();

 private:
  base::Error checkWriteConditions(const DocumentRef& ref);
  std::shared_ptr<BulkWriterJob> write(std::shared_ptr<docstoredata::Write> w);
  void send(std::vector<std::shared_ptr<BulkWriterJob>> batch);
  // Sends one batch and settles its jobs.
  void deliver(const std::vector<std::shared_ptr<BulkWriterJob>>& batch);

  const std::string database_;
  const Client client_;
  const int maxOpsPerSecond_ = defaultStartingMaximumOpsPerSecond;
  const base::Context ctx_;

  std::mutex docUpdatePathsLock_;
  // Open addressing: no allocation per path (short paths stay inside the string).
  boost::unordered_flat_set<std::string> docUpdatePaths_;  // guarded by docUpdatePathsLock_

  RateLimiter limiter_;

  // Sent batches, destroyed by the next queueing call: the writes were allocated on the queueing
  // thread, and freeing them there avoids contending for the allocator with the senders.
  std::mutex sentLock_;
  std::vector<std::vector<std::shared_ptr<BulkWriterJob>>> sent_;  // guarded by sentLock_
  std::atomic<bool> hasSent_{false};

  std::shared_mutex isOpenLock_;
  bool isOpen_ = true;  // guarded by isOpenLock_

  // Last, so that its threads stop before the members they use go away.
  Bundler<std::shared_ptr<BulkWriterJob>> bundler_;
};

// A writer for the store path `database`, bound to ctx; `clock` may be null (the system clock).
std::shared_ptr<BulkWriter> newBulkWriter(const base::Context& ctx, const Client& client,
                                          const std::string& database, Clock* clock);

}  // namespace docstore
