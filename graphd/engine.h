// Engine: graphd's databases and the API through which the Bolt and HTTP layers run statements.
//
// An Engine holds the "system" database and every database created with CREATE DATABASE, each an
// independent graph with its own lock. With a data directory every committed transaction is
// appended to the durable log and flushed before Commit returns, and the log is replayed by Open;
// without one everything stays in memory. A commit logs its record under the database's lock (in
// memory: no I/O happens under the lock), releases the lock and then waits for the flush, so
// concurrent commits share flushes (graphd/wal.h).
// Between the release and the flush the commit's changes are in the graph but not yet durable, and
// nothing read from them reaches a client before they are: a read-only statement waits, before
// its rows are given out, until the log is durable up to the last commit of its database, and a
// writing transaction that read them commits after them in the log, so its own acknowledgement
// covers them (a queued auto-commit write too: the queue runs statements one after another under
// the lock, each logged before the next runs). When a flush fails, the commits it carried fail,
// and so does every statement that could see them (the log is broken, see wal.h), so a failed
// commit is never read as if it held.
//
// Use:
//   auto engine = graphd::Engine::Open({.data_dir = dir});
//   auto tx = engine->Begin("store", principal, graphd::AccessMode::kWrite);   // explicit
//   auto cursor = tx->Run(text, params);        // parses; fails on syntax errors only
//   cursor->columns();                          // the result fields, known before execution
//   cursor->Fetch(ctx, 1000, &rows, &has_more); // first call executes; execution errors here
//   cursor->summary();                          // after the last row (or Discard)
//   tx->Commit(ctx);                            // or Rollback(); the destructor rolls back
// or, in auto-commit: engine->RunAutoCommit(db, principal, mode, text, params) gives a cursor
// that owns its transaction and commits it once the statement has run.
//
// Locking (graphd/lock.h): the first updating statement of a transaction takes the database's
// exclusive lock and keeps it until the transaction ends, so writing transactions are serialised
// and every statement after the first write sees a stable graph. A read-only statement of a
// transaction that has not written holds the shared lock only while it runs (a streamed one:
// until its result ends, see below): each such statement sees a committed state, and a
// transaction that only reads holds nothing between its statements once their results are read.
// An updating statement in auto-commit runs through its database's WriterQueue instead: it is
// queued, and the thread that holds the exclusive lock for the queue runs it, whole, and logs its
// commit record; once that thread has let go of the lock and flushed the log for its batch, it
// wakes the statement's caller (so the lock passes between auto-commit writes without a wake-up
// each, and commit order is still log order). The caller still checks the flush for itself.
// A transaction whose COMMIT is known to follow its next statement (RunThenCommit) takes the
// same way for that statement when it is the first to write; its Commit then reports the flush.
// Lock waits and queue waits end with the Context given to Fetch, Discard or Commit (the caller's
// time-out or cancellation) with a transient error. A failed statement's effects are undone and
// the transaction is then failed: later statements are refused until it is rolled back.
//
// Statements look at their Context between rows and stop with a transient error once it ends;
// a statement whose rows would need more than `statement_memory` fails with a transient error.
//
// Statements run when their cursor is first fetched or discarded, so a caller with several
// statements in a transaction fetches or discards each before the next one's first fetch.
//
// Streamed results: a read-only query that RowStream serves (MATCH ... RETURN without ORDER BY,
// DISTINCT, SKIP or LIMIT) makes its rows as they are fetched: Fetch(n) makes about n rows, and
// the memory budget and the Fetch's Context apply to each Fetch. So that its rows all come from
// one state of the graph, such a cursor keeps the shared lock it ran under until its last row
// is fetched, it is discarded or destroyed, or its transaction ends; a writer waits that long,
// and no longer than the reader's transaction time-out, which the caller enforces. A statement
// that runs while another cursor of its transaction streams first makes the rest of that
// cursor's rows (held in memory, within the budget) and releases its lock. A query inside a
// transaction that already wrote streams too; its transaction holds the exclusive lock anyway.
// EXPLAIN and PROFILE run whole.
//
// CREATE DATABASE (on "system") takes effect, durably, when it runs, whatever becomes of its
// transaction. The log is never compacted: a restart replays every committed transaction.
//
// The caller authenticates: it passes the Principal (user, roles, write permission) to Begin.
//
// Thread safety: Engine methods may be called from any thread. A Transaction and its Cursors are
// used by one thread at a time (they may move between threads); the Engine must outlive its
// Transactions, and a Transaction the Cursors it gave.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "graphd/ast.h"
#include "graphd/executor.h"
#include "graphd/graph.h"
#include "graphd/lock.h"
#include "graphd/statement_cache.h"
#include "graphd/wal.h"
#include "graphd/writer_queue.h"
#include "libs/base/context.h"
#include "libs/base/result.h"
#include "orvane/dbtype/datetime.h"

namespace graphd {

struct EngineOptions {
  // Directory of the durable log; empty keeps everything in memory.
  std::string data_dir;
  // The version reported by dbms.components().
  std::string version = "5.26.0";
  // The statement clock; the default reads the system clock at nanosecond precision.
  std::function<dbtype::DateTime()> clock;
  // The memory one statement may use (ExecuteQuery's estimate); 0: no limit.
  size_t statement_memory = 0;
  // The log's record limit: a commit whose changes take more fails with a ClientError.
  size_t max_commit_bytes = LogOptions().max_record;
  // The log's flush (LogOptions::flush); empty: fdatasync.
  std::function<int(int fd)> log_flush = nullptr;
};

// Who runs the statements of a transaction, as the caller authenticated them.
struct Principal {
  std::string user;
  std::vector<std::string> roles;
  bool can_write = true;  // false: updating statements fail with Security.Forbidden
};

enum class AccessMode { kWrite, kRead };

// What a statement reports after its last row.
struct Summary {
  std::string database;
  std::string query_type;  // "r", "rw", "w" or "s"
  Counters counters;
  std::optional<Value> plan;     // EXPLAIN
  std::optional<Value> profile;  // PROFILE
  std::string bookmark;          // auto-commit: the commit's bookmark
};

class Database {
 public:
  // `settle` waits until the log is durable up to an offset (see WriterQueue).
  Database(std::string name, WriterQueue::Settle settle)
      : name_(std::move(name)), writers_(&lock_, std::move(settle)) {}
  const std::string& name() const { return name_; }
  Graph& graph() { return graph_; }
  DatabaseLock& lock() { return lock_; }
  WriterQueue& writers() { return writers_; }
  // The log offset that makes every commit of this database durable; set by a committer under the
  // exclusive lock, read under either side.
  uint64_t logged() const { return logged_.load(); }
  void set_logged(uint64_t offset) { logged_.store(offset); }

 private:
  std::string name_;
  Graph graph_;
  DatabaseLock lock_;
  WriterQueue writers_;
  std::atomic<uint64_t> logged_{0};
};

class Engine;
class Transaction;

// The result of one statement: its columns at once, its rows once executed.
class Cursor {
 public:
  ~Cursor();
  const std::vector<std::string>& columns() const { return columns_; }
  // Executes the statement on the first call, then moves up to n rows (all when n < 0) into
  // *rows; *has_more tells whether rows remain. Execution errors (constraint violations
  // included) are returned here.
  base::Error Fetch(const base::Context& ctx, int64_t n, std::vector<std::vector<Value>>* rows,
                    bool* has_more);
  // Executes the statement if it has not run and drops the remaining rows.
  base::Error Discard(const base::Context& ctx);
  // Valid once every row was fetched or discarded.
  const Summary& summary() const { return summary_; }
  // True while rows remain to be made (and the cursor may hold its database's shared lock).
  bool streaming() const { return stream_ != nullptr; }

 private:
  friend class Transaction;
  friend class Engine;
  base::Error Execute(const base::Context& ctx);
  // Whether the statement runs, with its commit, whole through its database's writer queue.
  bool Combinable() const;
  // Auto-commit: commits (rolls back after an error) the cursor's own transaction.
  void FinishOwned(const base::Context& ctx);
  // Makes rows from the stream; the cursor fails when that fails.
  base::Error Pull(const base::Context& ctx, size_t want);
  // Makes every remaining row, then ends the stream.
  base::Error Drain(const base::Context& ctx);
  // Ends the stream and releases its lock; `completed` commits an auto-commit transaction.
  void EndStream(bool completed);

  Transaction* tx_ = nullptr;
  std::unique_ptr<Transaction> owned_tx_;  // auto-commit
  bool then_commit_ = false;               // RunThenCommit's
  std::shared_ptr<const Statement> statement_;
  dbtype::Map params_;
  std::vector<std::string> columns_;
  bool executed_ = false;
  base::Error error_;
  std::vector<std::vector<Value>> rows_;
  size_t next_ = 0;
  Summary summary_;
  std::unique_ptr<RowStream> stream_;  // rows still to be made
  Database* locked_db_ = nullptr;      // whose shared lock the stream holds
};

class Transaction {
 public:
  ~Transaction();  // rolls back when still open
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // Parses a statement and returns its cursor; fails on syntax errors and on statements outside
  // the subset, or when the transaction has failed or ended.
  base::Result<std::unique_ptr<Cursor>> Run(std::string_view text, dbtype::Map params);
  // As Run, for a statement the caller commits the transaction right after (its COMMIT is
  // already in hand). When the statement updates and the transaction holds no lock yet, it runs
  // and logs the commit as one job through the database's writer queue, as an auto-commit write
  // does; Commit then waits for the flush and gives the bookmark (or the log's refusal), as it
  // would have. A failing statement then rolls the transaction back at once. Any other
  // statement runs as Run's would.
  base::Result<std::unique_ptr<Cursor>> RunThenCommit(std::string_view text, dbtype::Map params);
  // Makes the transaction's changes durable and visible; returns the commit's bookmark.
  base::Result<std::string> Commit(const base::Context& ctx);
  void Rollback();

  const std::string& database() const { return db_->name(); }
  bool open() const { return state_ != State::kClosed; }
  bool failed() const { return state_ == State::kFailed; }
  // True once an updating statement ran: only such a transaction's Commit can wait (for the log).
  bool writes() const { return hold_ != Hold::kNone; }
  // True once a statement has logged the commit (RunThenCommit) and until Commit reports it.
  bool commit_logged() const { return logged_.has_value(); }

 private:
  friend class Engine;
  friend class Cursor;
  enum class State { kOpen, kFailed, kClosed };

  Transaction(Engine* engine, Database* db, Principal principal, AccessMode mode)
      : engine_(engine), db_(db), principal_(std::move(principal)), mode_(mode) {}
  // Runs a parsed statement; fills the cursor's rows and summary.
  base::Error Execute(const base::Context& ctx, Cursor& cursor);
  // One updating statement and its commit through the database's writer queue: runs it and logs
  // the commit under the exclusive lock (maybe on another thread). In auto-commit it then waits
  // for the flush here; an explicit transaction leaves that, and the log's answer, to Commit.
  base::Error ExecuteAndCommit(const base::Context& ctx, Cursor& cursor);
  // Under the exclusive lock: logs the transaction's changes and gives the offset Commit must
  // wait for; rolls back when the log refuses them.
  base::Result<uint64_t> LogCommit();
  base::Error ExecuteBody(const Statement& st, QueryEnv& env, Cursor& cursor);
  base::Error RunCommand(const ShowCommand& cmd, QueryEnv& env, Cursor& cursor);
  base::Error RunSchema(const Statement& st, QueryEnv& env, Counters& counters);
  void Release();
  // Waits until the log is durable up to `offset` (at once without a log).
  base::Error WaitDurable(uint64_t offset);

  Engine* engine_;
  Database* db_;  // the Engine's; databases live as long as it does
  Principal principal_;
  AccessMode mode_;
  State state_ = State::kOpen;
  // kLent: the writer queue holds the exclusive lock while it runs this transaction's statement.
  enum class Hold { kNone, kExclusive, kLent } hold_ = Hold::kNone;
  Cursor* streaming_ = nullptr;  // the cursor of this transaction whose stream is open
  uint64_t seen_ = 0;            // the log offset of the last commit this transaction could read
  // Set when a statement logged the commit (RunThenCommit): the offset to flush to, or the log's
  // refusal. Commit reports it.
  std::optional<base::Result<uint64_t>> logged_;
};

class Engine {
 public:
  static base::Result<std::unique_ptr<Engine>> Open(EngineOptions options);

  // Starts a transaction on a database; fails with DatabaseNotFound for an unknown one.
  base::Result<std::unique_ptr<Transaction>> Begin(const std::string& database, Principal principal,
                                                   AccessMode mode);
  // Parses a statement for auto-commit; the cursor commits when the statement has run.
  base::Result<std::unique_ptr<Cursor>> RunAutoCommit(const std::string& database,
                                                      Principal principal, AccessMode mode,
                                                      std::string_view text, dbtype::Map params);

  bool HasDatabase(const std::string& name) const;
  std::vector<std::string> DatabaseNames() const;

 private:
  friend class Transaction;
  explicit Engine(EngineOptions options);
  // The database named `name`, or null. Databases are never removed, so the pointer stays valid
  // while the Engine lives, and a transaction holds it without counting references (a count on
  // one database's shared line would be touched by every connection's every transaction).
  Database* Find(const std::string& name) const;
  std::shared_ptr<Database> NewDatabase(const std::string& name);
  // Creates a database at once (durably when there is a log).
  base::Error CreateDatabase(const std::string& name);
  base::Error ReplayRecord(std::string_view payload);
  dbtype::DateTime Now() const;
  // The bookmark of a new commit that changed the graph, and that of the latest such commit.
  std::string NextBookmark();
  std::string LastBookmark() const;

  EngineOptions options_;
  Procedures procedures_;
  StatementCache statements_{1024, size_t{64} << 20};
  std::unique_ptr<Log> log_;
  mutable std::mutex mu_;  // guards databases_
  std::map<std::string, std::shared_ptr<Database>> databases_;
  std::atomic<int64_t> commits_{0};  // commits that changed the graph
};

}  // namespace graphd
