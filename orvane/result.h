// Result: the cursor over the records of one query, run in an auto-commit query or inside a
// transaction. It pulls records from the connection lazily, can look one record ahead, collect
// everything, demand exactly one record, or discard the rest and return the summary.
//
// Once the stream has ended (its summary was received), moving further fails with the usage error
// "result cursor is not available anymore" in Err. Errors handed to the caller pass through
// errorutil::WrapError, except the two texts of Single.
//
// A result owns its buffered records: when its session or transaction gives the connection back
// to the pool, the result first takes what is left of its stream into memory (detach) and from
// then on never reads that connection again.
//
// Record pointers handed out (Record, NextRecord, PeekRecord, Records) stay valid until the next
// call on the result.
//
// Thread safety: one caller at a time; no lock.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libs/base/context.h"
#include "libs/base/error.h"
#include "libs/base/result.h"
#include "orvane/db/record.h"
#include "orvane/dbtype/value.h"
#include "orvane/internal/db/connection.h"
#include "orvane/result_summary.h"
#include "orvane/transaction_state.h"

namespace orvane {

// The consumer of Records: given a record and no error, or, once at the end, no record and the
// error; returns false to stop.
using RecordsConsumer = std::function<bool(const db::Record* record, const base::Error& err)>;

class Result {
 public:
  virtual ~Result() = default;

  // All remaining records. On a finished result an empty list.
  virtual base::Result<std::vector<db::Record>> Collect(const base::Context& ctx) = 0;
  // Discards the remaining records and returns the summary.
  virtual base::Result<ResultSummary> Consume(const base::Context& ctx) = 0;
  // The stored error, wrapped; none while nothing failed.
  virtual base::Error Err() const = 0;
  // True until the stream's summary has been received.
  virtual bool IsOpen() const = 0;
  // The column names.
  virtual base::Result<std::vector<std::string>> Keys() = 0;
  // Moves to the next record; false at the end or on an error (see Err).
  virtual bool Next(const base::Context& ctx) = 0;
  // Next, also storing the current record (null at the end) into *record when record is given.
  virtual bool NextRecord(const base::Context& ctx, const db::Record** record) = 0;
  // Whether a next record exists, without moving.
  virtual bool Peek(const base::Context& ctx) = 0;
  virtual bool PeekRecord(const base::Context& ctx, const db::Record** record) = 0;
  // The peeked record when one waits, else the current record; null when there is none.
  virtual const db::Record* Record() const = 0;
  // Hands each remaining record to `consumer`, then the error once if one is stored.
  virtual void Records(const base::Context& ctx, const RecordsConsumer& consumer) = 0;
  // The one record of the result: "Result contains no more records" when there is none, "Result
  // contains more than one record" (and the rest discarded) when there are more.
  virtual base::Result<db::Record> Single(const base::Context& ctx) = 0;
};

// The one implementation, made by sessions and transactions.
class result final : public Result {
 public:
  // `hook` runs at most once, when the result holds the stream's end (see the operations).
  result(std::shared_ptr<internal::db::Connection> conn, internal::db::StreamHandle stream,
         std::string cypher, dbtype::Map params, std::shared_ptr<transactionState> state,
         std::function<void()> hook);

  base::Result<std::vector<db::Record>> Collect(const base::Context& ctx) override;
  base::Result<ResultSummary> Consume(const base::Context& ctx) override;
  base::Error Err() const override;
  bool IsOpen() const override { return summary_ == nullptr; }
  base::Result<std::vector<std::string>> Keys() override;
  bool Next(const base::Context& ctx) override;
  bool NextRecord(const base::Context& ctx, const db::Record** record) override;
  bool Peek(const base::Context& ctx) override;
  bool PeekRecord(const base::Context& ctx, const db::Record** record) override;
  const db::Record* Record() const override;
  void Records(const base::Context& ctx, const RecordsConsumer& consumer) override;
  base::Result<db::Record> Single(const base::Context& ctx) override;

  // Reads the rest of the stream into memory (the records stay readable) and lets go of the
  // connection; runs the hook unless the stream failed before any record remained.
  void buffer(const base::Context& ctx);
  // A failure elsewhere in the transaction: "result failed due to invalid transaction" unless an
  // error is already stored.
  void errorHandler(const base::Error& err);
  // Takes what is left of the stream into memory and lets go of the connection, without running
  // the hook. Called before the connection goes back to the pool.
  void detach(const base::Context& ctx);
  // Lets go of the connection without reading on, for a transaction that ended unfinished: the
  // records not yet read are lost and reading on reports "result failed due to invalid
  // transaction".
  void abandon();

 private:
  // The next item of the stream: from memory once detached, else from the connection.
  internal::db::NextResult fetch(const base::Context& ctx);
  void advance(const base::Context& ctx);
  // Makes an answer of the stream the current one; a failure also fails the transaction.
  void take(internal::db::NextResult&& n);
  // Past the end: stores the not-available error.
  void openCheck();
  void runHook();
  void clearBuffered() {
    buffered_.clear();
    bufferedAt_ = 0;
  }

  std::shared_ptr<internal::db::Connection> conn_;  // null once detached
  internal::db::StreamHandle stream_;
  // The query, until the first summary is handed out; from then on in parts_.
  std::string cypher_;
  dbtype::Map params_;
  std::shared_ptr<summaryParts> parts_;
  std::optional<db::Record> record_;
  std::shared_ptr<const db::Summary> summary_;
  base::Error err_;
  std::optional<db::Record> peekedRecord_;
  std::shared_ptr<const db::Summary> peekedSummary_;
  bool peeked_ = false;
  std::shared_ptr<transactionState> txState_;
  std::function<void()> afterConsumptionHook_;
  // Once detached: the records not yet handed out (buffered_[bufferedAt_..]) and the item that
  // ended the stream. A vector with a read position costs nothing until a record is buffered.
  std::vector<db::Record> buffered_;
  size_t bufferedAt_ = 0;
  internal::db::NextResult end_;
  std::optional<base::Result<std::vector<std::string>>> keys_;
};

}  // namespace orvane
