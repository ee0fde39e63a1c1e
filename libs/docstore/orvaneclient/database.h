// Database: the calls that the document operations make on the storage database, in the terms of
// the database client: write sessions without bookmarks whose managed transactions run
// statements, and one-call queries whose whole result is read at once.
//
// The graph back end implements it over the database client's driver (driver_database.h); unit
// tests script it. Statement texts arrive here prepared (language prefix, PROFILE) and are sent
// as they are.
//
// Thread safety: a Database serves any number of threads at once. A WriteSession, a Transaction
// and a StatementResult belong to the one thread that obtained them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "libs/base/context.h"
#include "libs/base/error.h"
#include "libs/base/result.h"
#include "orvane/db/record.h"
#include "orvane/db/summary.h"
#include "orvane/dbtype/value.h"

namespace orvaneclient {

// What the document operations read of a finished statement: the text and parameters as sent,
// and the server's closing summary (update counters, plan, profile).
struct StatementSummary {
  std::string Text;
  orvane::dbtype::Map Parameters;
  orvane::db::Summary Summary;

  // The update counters "nodes-created" and "nodes-deleted" (0 when absent).
  int64_t NodesCreated() const;
  int64_t NodesDeleted() const;
};

// The result of one statement run in a transaction.
class StatementResult {
 public:
  virtual ~StatementResult() = default;
  // Every remaining record, or the statement's failure met while reading them.
  virtual base::Result<std::vector<orvane::db::Record>> Collect(const base::Context& ctx) = 0;
  // Discards what is left and gives the summary, or the statement's failure.
  virtual base::Result<StatementSummary> Consume(const base::Context& ctx) = 0;
};

// A managed transaction, handed to the work of ExecuteWrite.
class Transaction {
 public:
  virtual ~Transaction() = default;
  // Sends one statement; fails when it cannot be sent.
  virtual base::Result<std::unique_ptr<StatementResult>> Run(const base::Context& ctx,
                                                             const std::string& text,
                                                             const orvane::dbtype::Map& params) = 0;
};

// The work of one managed transaction. It may run more than once (after a retryable failure), so
// it must start afresh on every call.
using TransactionWork = std::function<base::Error(Transaction& tx)>;

// A session on the storage database: default (write) access, no bookmarks. Destroying it closes
// it; a failure to close is ignored.
class WriteSession {
 public:
  virtual ~WriteSession() = default;
  // Runs work in a managed write transaction: commits when work succeeds, rolls back otherwise,
  // and runs it again after a retryable failure within the client's retry limits. Gives work's
  // failure unchanged when it is not retryable.
  virtual base::Error ExecuteWrite(const base::Context& ctx, const TransactionWork& work) = 0;
};

// The whole result of a one-call query.
struct EagerResult {
  std::vector<std::string> Keys;
  std::vector<orvane::db::Record> Records;
  StatementSummary Summary;
};

class Database {
 public:
  virtual ~Database() = default;
  virtual std::unique_ptr<WriteSession> NewWriteSession(const base::Context& ctx) = 0;
  // Runs one statement as a one-call query (a retried managed write transaction with the
  // driver's bookmark manager for such queries) on the storage database and reads every record.
  virtual base::Result<EagerResult> ExecuteQuery(const base::Context& ctx, const std::string& text,
                                                 const orvane::dbtype::Map& params) = 0;
};

}  // namespace orvaneclient
