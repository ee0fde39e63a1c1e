/*
 * Each queueing call claims the document's path, builds the write, waits on the rate limiter and
 * adds a job to the bundler. The bundler's handler threads call send, which issues one BatchWrite
 * per batch and settles each job from its own status or result. A job's Results blocks until the
 * job is settled or the writer's context ends, and keeps the first answer. End takes the open lock
 * exclusively, so calls already past the open check finish queueing before the final flush. Sent
 * batches are kept until the next queueing call or End releases them.
 */
#include "libs/docstore/bulk_writer.h"

#include <utility>

#include "libs/base/format.h"
#include "libs/docstore/codec.h"
#include "libs/docstore/writes.h"

namespace docstore {
namespace {

// Renders the document data as text for the build-failure messages below.
std::string Text(ValueView data) { return formatValue(data.v, data.t, false); }

}  // namespace

// ---- BulkWriterJob ----

void BulkWriterJob::settle(bulkWriterResult outcome) {
  std::lock_guard<std::mutex> lock(queueLock_);
  if (outcome_) return;  // a job settles once
  outcome_ = std::move(outcome);
  queueReady_.notify_all();
}

// An error outcome carries no result; processResults looks at err before the result.
void BulkWriterJob::setError(base::Error err) { settle({nullptr, std::move(err)}); }

void BulkWriterJob::setResult(std::shared_ptr<docstoredata::WriteResult> result) {
  settle({std::move(result), base::Error()});
}

base::Result<WriteResult> BulkWriterJob::processResults() {
  // Registered before taking queueLock_: the callback runs at once when ctx has already ended.
  // The callback may still run on the cancelling thread after this call returns; it holds the
  // job only if the job is still alive.
  base::StopFunc stop = ctx_.AfterFunc([self = weak_from_this()] {
    if (std::shared_ptr<BulkWriterJob> job = self.lock()) {
      // Notifying while holding queueLock_ closes the gap where the waiter has checked ctx_.Done()
      // but not yet gone to sleep; without the lock, that wake-up could be lost.
      std::lock_guard<std::mutex> lock(job->queueLock_);
      job->queueReady_.notify_all();
    }
  });
  std::unique_lock<std::mutex> lock(queueLock_);
  queueReady_.wait(lock, [&] { return outcome_.has_value() || ctx_.Done(); });
  std::optional<bulkWriterResult> outcome = outcome_;
  lock.unlock();
  stop();
  // No outcome means the wait ended with the context, so the answer is the context's error even if
  // the batch settles later.
  if (!outcome) return ctx_.Err();
  if (outcome->err) return outcome->err;
  WriteResult wr;
  // A success with no result, or with no UpdateTime, answers a WriteResult whose UpdateTime is the
  // default.
  if (outcome->result && outcome->result->UpdateTime) wr.UpdateTime = *outcome->result->UpdateTime;
  return wr;
}

base::Result<WriteResult> BulkWriterJob::Results() {
  std::lock_guard<std::mutex> lock(resultsLock_);
  // Only the first caller waits. Every later caller gets the cached answer, so a context error,
  // once answered, stays the answer.
  if (!answer_) answer_ = processResults();
  return *answer_;
}

// ---- BulkWriter ----

BulkWriter::BulkWriter(const base::Context& ctx, Client client, std::string database, Clock& clock)
    : database_(std::move(database)),
      client_(std::move(client)),
      ctx_(ctx),
      limiter_(maxWritesPerSecond, 1, clock),
      bundler_(
          {.count_threshold = maxBatchSize,
           .delay_threshold = std::chrono::seconds(1),
           .handler_limit = static_cast<size_t>(maxOpsPerSecond_)},
          [this](std::vector<std::shared_ptr<BulkWriterJob>> batch) { send(std::move(batch)); },
          clock) {}

// bundler_ is declared last, so it is destroyed first. It hands over the forming batch and waits
// for every handler, so send never touches members that are already gone.
BulkWriter::~BulkWriter() = default;

// Runs with isOpenLock_ held shared by the queueing call. The path is claimed here, before the
// write is built, so a build that fails afterwards still leaves the path claimed for the writer's
// life. Threads racing on one path are split by the set insert under docUpdatePathsLock_.
base::Error BulkWriter::checkWriteConditions(const DocumentRef& ref) {
  // The open check comes before the ref check, so a closed writer answers the closed error even
  // for an empty ref.
  if (!isOpen_) return base::New("docstore: BulkWriter has been closed");
  if (!ref) return base::New("docstore: nil document contents");
  std::lock_guard<std::mutex> lock(docUpdatePathsLock_);
  // The key is the short path, so refs to one document that were built in different ways collide.
  if (!docUpdatePaths_.insert(ref.shortPath()).second) {
    return base::Errorf("docstore: BulkWriter received duplicate write for path: %v",
                        ref.shortPath());
  }
  return {};
}

std::shared_ptr<BulkWriterJob> BulkWriter::write(std::shared_ptr<docstoredata::Write> w) {
  // Relaxed ordering only risks missing a fresh flag, which delays the cleanup until a later call.
  // The swap happens under sentLock_, and the swapped-out batches are released on this thread when
  // `sent` leaves scope.
  if (hasSent_.load(std::memory_order_relaxed)) {
    std::vector<std::vector<std::shared_ptr<BulkWriterJob>>> sent;
    {
      std::lock_guard<std::mutex> lock(sentLock_);
      sent.swap(sent_);
      hasSent_.store(false, std::memory_order_relaxed);
    }
  }
  // Each job gets the writer's context, so every Results wait ends when that context does.
  auto job = std::make_shared<BulkWriterJob>(std::move(w), ctx_);
  // A failed wait (the writer's context ended) still queues the job; its batch is then dropped
  // and the job answers the context's error.
  (void)limiter_.Wait(ctx_);
  // Adding the 20th item hands the forming batch over at once.
  bundler_.Add(job);
  return job;
}

base::Result<std::shared_ptr<BulkWriterJob>> BulkWriter::Create(const DocumentRef& ref,
                                                                ValueView data) {
  // The lock is shared, so many queueing calls run at once, while End's exclusive lock waits for
  // all of them.
  std::shared_lock<std::shared_mutex> open(isOpenLock_);
  KIV_RETURN_IF_ERROR(checkWriteConditions(ref));
  auto writes = newCreateWrites(ref, data);
  if (!writes.ok()) {
    return base::Errorf("docstore: cannot create %v with %v. %w", ref.ID(), Text(data),
                        writes.error());
  }
  if (writes->size() > 1) return base::New("docstore: too many document writes sent to bulkwriter");
  return write(writes->front());
}

base::Result<std::shared_ptr<BulkWriterJob>> BulkWriter::Set(
    const DocumentRef& ref, ValueView data, const std::vector<const SetOption*>& opts) {
  std::shared_lock<std::shared_mutex> open(isOpenLock_);
  KIV_RETURN_IF_ERROR(checkWriteConditions(ref));
  auto writes = newSetWrites(ref, data, opts);
  if (!writes.ok()) {
    return base::Errorf("docstore: cannot set %v on doc %v. %w", Text(data), ref.ID(),
                        writes.error());
  }
  if (writes->size() > 1) return base::New("docstore: too many writes sent to bulkwriter");
  // Of the four calls, only Set also refuses a build that yields no write.
  if (writes->empty()) return base::New("docstore: no writes sent to bulkwriter");
  return write(writes->front());
}

base::Result<std::shared_ptr<BulkWriterJob>> BulkWriter::Update(
    const DocumentRef& ref, const std::vector<struct Update>& updates,
    const std::vector<const Precondition*>& preconditions) {
  std::shared_lock<std::shared_mutex> open(isOpenLock_);
  KIV_RETURN_IF_ERROR(checkWriteConditions(ref));
  auto writes = newUpdatePathWrites(ref, updates, preconditions);
  if (!writes.ok()) {
    return base::Errorf("docstore: cannot update doc %v. %w", ref.ID(), writes.error());
  }
  if (writes->size() > 1) return base::New("docstore: too many writes sent to bulkwriter");
  return write(writes->front());
}

base::Result<std::shared_ptr<BulkWriterJob>> BulkWriter::Delete(
    const DocumentRef& ref, const std::vector<const Precondition*>& preconditions) {
  std::shared_lock<std::shared_mutex> open(isOpenLock_);
  KIV_RETURN_IF_ERROR(checkWriteConditions(ref));
  auto writes = newDeleteWrites(ref, preconditions);
  if (!writes.ok()) {
    return base::Errorf("docstore: cannot delete doc %v. %w", ref.ID(), writes.error());
  }
  if (writes->size() > 1) return base::New("docstore: too many document writes sent to bulkwriter");
  return write(writes->front());
}

// Runs on a bundler handler thread, once per batch. The batch is kept in sent_ after delivery so
// that its jobs are released on a queueing thread rather than here.
void BulkWriter::send(std::vector<std::shared_ptr<BulkWriterJob>> batch) {
  if (batch.empty()) return;
  deliver(batch);
  std::lock_guard<std::mutex> lock(sentLock_);
  sent_.push_back(std::move(batch));
  hasSent_.store(true, std::memory_order_relaxed);
}

// Writes enter the request in batch order; the statuses and results below are matched to jobs by
// that same index.
void BulkWriter::deliver(const std::vector<std::shared_ptr<BulkWriterJob>>& batch) {
  docstoredata::BatchWriteRequest req;
  req.Database = database_;
  for (const auto& job : batch) req.Writes.push_back(job->write());
  if (base::Error err = ctx_.Err()) {
    // Dropped: not sent. Each job keeps the reason, so its outcome stays readable.
    for (const auto& job : batch) job->setError(err);
    return;
  }
  // A failed call settles every job of the batch with the call's error; nothing is retried.
  auto resp = client_.backend()->BatchWrite(ctx_, req);
  if (!resp.ok()) {
    for (const auto& job : batch) job->setError(resp.error());
    return;
  }
  const auto& results = (*resp)->WriteResults;
  const auto& statuses = (*resp)->Status;
  // Index i's status is checked first. A non-OK code fails job i even when a result exists at i,
  // while an absent or OK status falls through to the result.
  for (size_t i = 0; i < batch.size(); ++i) {
    const docstoredata::Status* status = i < statuses.size() ? statuses[i].get() : nullptr;
    if (status != nullptr && status->code != docstoredata::Code::kOK) {
      batch[i]->setError(docstoredata::NewStatusError(status->code, status->message));
    } else if (i < results.size()) {
      batch[i]->setResult(results[i]);
    } else {
      // The back end confirmed nothing for this write: never report it as done.
      batch[i]->setError(base::New("docstore: missing WriteResult"));
    }
  }
}

// Blocks until every batch formed so far has been handled, including batches handed over by other
// threads.
void BulkWriter::Flush() { bundler_.Flush(); }

// The exclusive lock waits for queueing calls in progress, so every write they accepted is in the
// bundler before the flush, and later calls see isOpen_ false. A second End finds nothing new and
// only flushes.
void BulkWriter::End() {
  {
    std::unique_lock<std::shared_mutex> lock(isOpenLock_);
    isOpen_ = false;
  }
  Flush();
  // Releases the sent batches; callers that kept a job's shared_ptr can still read its outcome.
  std::vector<std::vector<std::shared_ptr<BulkWriterJob>>> sent;
  std::lock_guard<std::mutex> lock(sentLock_);
  sent.swap(sent_);
}

// A null clock selects SystemClock(). The bundler keeps a reference to the clock, so a clock that
// is passed in must outlive the writer.
std::shared_ptr<BulkWriter> newBulkWriter(const base::Context& ctx, const Client& client,
                                          const std::string& database, Clock* clock) {
  return std::make_shared<BulkWriter>(ctx, client, database,
                                      clock != nullptr ? *clock : SystemClock());
}

}  // namespace docstore
