/*
 * Implements a query result cursor and the transaction state that tracks a transaction's open
 * results. A result reads from its connection's stream until the transaction detaches it, which
 * drains the stream into the result's own buffer, or abandons it, which ends it with a usage
 * error. After either, reads come from buffered_ and end_. Next, Peek, Records, Collect, Single
 * and Consume all read through fetch, and all but Peek go through advance or take, so a peeked
 * record is handed out before anything new is fetched. The after-consumption hook runs at most
 * once, when the stream's summary is reached.
 */
#include "orvane/result.h"

#include "orvane/internal/errorutil/errors.h"
#include "orvane/internal/errorutil/functions.h"

namespace orvane {
namespace {

constexpr char kNotAvailable[] = "result cursor is not available anymore";

base::Error Usage(std::string text) { return base::Make<errorutil::UsageError>(std::move(text)); }

}  // namespace

void transactionState::fail(const base::Error& e) {
  err = e;
  // A handler may close the transaction; iterate over a copy so that nothing it changes matters.
  std::vector<std::function<void(const base::Error&)>> handlers = resultErrorHandlers;
  for (const auto& handler : handlers) handler(e);
}

void transactionState::detachResults(const base::Context& ctx) {
  // Results are held weakly, so one already destroyed is skipped; the list is cleared because a
  // detached result no longer reads from the connection.
  for (const std::weak_ptr<result>& weak : results) {
    if (std::shared_ptr<result> r = weak.lock()) r->detach(ctx);
  }
  results.clear();
}

void transactionState::abandonResults() {
  // Unlike detachResults, nothing more is read from the stream: each live result keeps only its
  // keys.
  for (const std::weak_ptr<result>& weak : results) {
    if (std::shared_ptr<result> r = weak.lock()) r->abandon();
  }
  results.clear();
}

// Without a given transaction state a fresh one is made, so txState_ is never null and take can
// report errors to it unconditionally.
result::result(std::shared_ptr<internal::db::Connection> conn, internal::db::StreamHandle stream,
               std::string cypher, dbtype::Map params, std::shared_ptr<transactionState> state,
               std::function<void()> hook)
    : conn_(std::move(conn)),
      stream_(std::move(stream)),
      cypher_(std::move(cypher)),
      params_(std::move(params)),
      txState_(state ? std::move(state) : std::make_shared<transactionState>()),
      afterConsumptionHook_(std::move(hook)) {}

// While attached, the connection answers. Once detached, the buffered records come out in order,
// clearBuffered runs after the last one, and every later call returns end_.
internal::db::NextResult result::fetch(const base::Context& ctx) {
  if (conn_) return conn_->Next(ctx, stream_);
  if (bufferedAt_ < buffered_.size()) {
    internal::db::NextResult n;
    n.Record = std::move(buffered_[bufferedAt_++]);
    if (bufferedAt_ == buffered_.size()) clearBuffered();
    return n;
  }
  return end_;
}

// Keys are captured first because Keys needs the connection. The whole stream is then drained into
// buffered_, with its final summary or error kept in end_.
void result::detach(const base::Context& ctx) {
  if (!conn_) return;
  if (!keys_) keys_ = conn_->Keys(stream_);
  for (;;) {
    internal::db::NextResult n = conn_->Next(ctx, stream_);
    if (n.Record) {
      buffered_.push_back(std::move(*n.Record));
      continue;
    }
    // A connection that answers neither a record nor a summary has failed the stream.
    if (!n.Summary && !n.Err) n.Err = base::New("invalid stream handle");
    end_ = std::move(n);
    break;
  }
  conn_ = nullptr;
}

void result::abandon() {
  if (!conn_) return;
  if (!keys_) keys_ = conn_->Keys(stream_);
  end_ = internal::db::NextResult{};
  end_.Err = Usage("result failed due to invalid transaction");
  conn_ = nullptr;
}

// The hook is moved out and cleared before it is called, so reaching runHook again, even from
// inside the hook, does not run it twice.
void result::runHook() {
  if (!afterConsumptionHook_) return;
  std::function<void()> hook = std::move(afterConsumptionHook_);
  afterConsumptionHook_ = nullptr;
  hook();
}

// A pending peek is used instead of fetching; Peek already stored its error, so err_ is left as it
// is.
void result::advance(const base::Context& ctx) {
  if (peeked_) {
    record_ = std::move(peekedRecord_);
    summary_ = std::move(peekedSummary_);
    peekedRecord_.reset();
    peekedSummary_ = nullptr;
    peeked_ = false;
    return;
  }
  take(fetch(ctx));
}

void result::take(internal::db::NextResult&& n) {
  record_ = std::move(n.Record);
  summary_ = std::move(n.Summary);
  err_ = std::move(n.Err);
  if (err_) txState_->fail(err_);
}

// Once a summary has been seen the cursor is spent: the next read sets the not-available usage
// error, replacing any other error but keeping an identical one.
void result::openCheck() {
  if (summary_ == nullptr) return;
  if (err_ && err_.Message() == kNotAvailable) return;
  err_ = Usage(kNotAvailable);
}

base::Error result::Err() const { return errorutil::WrapError(err_); }

// A detached or abandoned result answers from the keys it captured; with neither keys nor a
// connection it reports an invalid stream handle.
base::Result<std::vector<std::string>> result::Keys() {
  if (keys_) return *keys_;
  if (!conn_) return base::New("invalid stream handle");
  return conn_->Keys(stream_);
}

bool result::Next(const base::Context& ctx) {
  openCheck();
  if (err_) return false;
  advance(ctx);
  if (summary_) runHook();
  return record_.has_value();
}

bool result::NextRecord(const base::Context& ctx, const db::Record** record) {
  const bool more = Next(ctx);
  if (record != nullptr) *record = record_ ? &*record_ : nullptr;
  return more;
}

// Fetches one step ahead only once, so repeated Peek calls see the same record until advance hands
// it out.
bool result::Peek(const base::Context& ctx) {
  openCheck();
  if (err_) return false;
  if (!peeked_) {
    internal::db::NextResult n = fetch(ctx);
    peekedRecord_ = std::move(n.Record);
    peekedSummary_ = std::move(n.Summary);
    err_ = std::move(n.Err);
    peeked_ = true;
  }
  return peekedRecord_.has_value();
}

bool result::PeekRecord(const base::Context& ctx, const db::Record** record) {
  const bool more = Peek(ctx);
  if (record != nullptr) *record = peekedRecord_ ? &*peekedRecord_ : nullptr;
  return more;
}

const db::Record* result::Record() const {
  if (peekedRecord_) return &*peekedRecord_;
  return record_ ? &*record_ : nullptr;
}

// If the consumer returns false, reading stops and neither the error nor the hook follows.
// Otherwise a stream error reaches the consumer once, with a null record.
void result::Records(const base::Context& ctx, const RecordsConsumer& consumer) {
  for (;;) {
    openCheck();
    if (err_) break;
    advance(ctx);
    if (!record_) break;
    if (!consumer(&*record_, base::Error())) return;
  }
  if (err_) consumer(nullptr, errorutil::WrapError(err_));
  if (summary_) runHook();
}

// A result already at its summary yields an empty list rather than the spent-cursor error.
base::Result<std::vector<db::Record>> result::Collect(const base::Context& ctx) {
  if (err_) return errorutil::WrapError(err_);
  if (summary_) return std::vector<db::Record>();
  std::vector<db::Record> records;
  if (conn_ && !peeked_) {
    // Straight from the connection, which hands over the records it holds at once.
    take(conn_->NextAll(ctx, stream_, &records));
  } else {
    for (;;) {
      openCheck();
      if (err_) break;
      advance(ctx);
      if (!record_) break;
      // The next step replaces the current record, so it can move into the list.
      internal::db::AppendRecord(records, std::move(*record_));
    }
  }
  if (err_) return errorutil::WrapError(err_);
  if (summary_) runHook();
  return records;
}

// Reads two steps to prove there is exactly one record. With a second record, the rest is consumed
// so the summary is still set, and a usage error is stored and returned.
base::Result<db::Record> result::Single(const base::Context& ctx) {
  advance(ctx);
  if (err_) return errorutil::WrapError(err_);
  if (!record_) {
    err_ = Usage("Result contains no more records");
    return err_;
  }
  db::Record single = std::move(*record_);
  advance(ctx);
  if (record_) {
    if (conn_) {
      base::Result<std::shared_ptr<const db::Summary>> consumed = conn_->Consume(ctx, stream_);
      if (consumed.ok()) summary_ = *consumed;
    } else {
      clearBuffered();
      if (end_.Summary) summary_ = end_.Summary;
    }
    record_.reset();
    err_ = Usage("Result contains more than one record");
    return err_;
  }
  if (err_) return errorutil::WrapError(err_);
  record_ = single;
  runHook();
  return single;
}

// Discards unread records. While attached, the connection consumes the stream; otherwise the
// buffer is dropped and end_ supplies the summary or error.
base::Result<ResultSummary> result::Consume(const base::Context& ctx) {
  if (err_) return errorutil::WrapError(err_);
  record_.reset();
  if (conn_) {
    base::Result<std::shared_ptr<const db::Summary>> consumed = conn_->Consume(ctx, stream_);
    summary_ = consumed.ok() ? std::move(*consumed) : nullptr;
    err_ = consumed.error();
  } else {
    clearBuffered();
    summary_ = end_.Summary;
    err_ = end_.Err;
  }
  if (err_) return errorutil::WrapError(err_);
  runHook();
  // The summary and the query move into one allocation, made once: a result that is never
  // consumed costs none, and every summary handed out shares it.
  if (!parts_) {
    parts_ = std::make_shared<summaryParts>(
        summaryParts{summary_, std::move(cypher_), std::move(params_)});
  }
  return ResultSummary(parts_);
}

// The stream's error is deferred while buffered or peeked records remain, so those records are
// read before the error appears.
void result::buffer(const base::Context& ctx) {
  detach(ctx);
  // Like a connection's Buffer: the stream's failure counts only when no record is left to read.
  if (bufferedAt_ == buffered_.size() && !peekedRecord_ && end_.Err) {
    if (!err_) err_ = end_.Err;
    return;
  }
  runHook();
}

void result::errorHandler(const base::Error&) {
  if (!err_) err_ = Usage("result failed due to invalid transaction");
}

}  // namespace orvane
