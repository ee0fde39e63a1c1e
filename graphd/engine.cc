/*
 * Runs client statements against named in-memory graphs and makes committed changes durable
 * through an optional log. An Engine holds the databases, always starting with the system one, and
 * on open replays every log record to rebuild them. A Transaction checks a statement's input, gets
 * its parsed form, and executes it under its database's lock: updates keep the exclusive side
 * until the end, while reads hold the shared side only while they run. At commit the graph's
 * journal is written to the log, and the answer waits until the log is flushed that far. A Cursor
 * is the client's handle: it executes on its first Fetch or Discard, pulls streamed rows on
 * demand, and for auto-commit owns its transaction, finishing it when its rows end.
 */
#include "graphd/engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "graphd/codec.h"
#include "graphd/errors.h"
#include "libs/base/spin_lock.h"
#include "libs/base/utf8.h"

namespace graphd {
namespace {

// Only this database accepts CREATE DATABASE, and SHOW DATABASES reports it with type "system"
// rather than "standard".
constexpr char kSystem[] = "system";

// A query is updating by its clauses; any other body counts as updating unless it is a SHOW or a
// CREATE DATABASE, so index and constraint commands take the write path and its locking.
bool IsUpdatingStatement(const Statement& st) {
  if (const Query* q = std::get_if<Query>(&st.body)) return IsUpdating(*q);
  return !std::holds_alternative<ShowCommand>(st.body) &&
         !std::holds_alternative<CreateDatabaseCommand>(st.body);
}

// RunCommand builds its rows in these same column orders, so a column added here needs its value
// added there at the same position. The final return serves only a `what` outside the enum.
const std::vector<std::string>& ShowColumns(ShowCommand::What what) {
  static const std::vector<std::string> kDatabases = {
      "name",    "type",   "aliases",         "access",        "address",
      "role",    "writer", "requestedStatus", "currentStatus", "statusMessage",
      "default", "home",   "constituents"};
  static const std::vector<std::string> kIndexes = {
      "id",         "name",          "state",      "populationPercent", "type",
      "entityType", "labelsOrTypes", "properties", "indexProvider",     "owningConstraint",
      "lastRead",   "readCount"};
  static const std::vector<std::string> kCurrentUser = {"user", "roles", "passwordChangeRequired",
                                                        "suspended", "home"};
  switch (what) {
    case ShowCommand::What::kDatabases:
      return kDatabases;
    case ShowCommand::What::kIndexes:
      return kIndexes;
    case ShowCommand::What::kCurrentUser:
      return kCurrentUser;
  }
  return kDatabases;
}

dbtype::List Texts(const std::vector<std::string>& v) {
  dbtype::List out;
  for (const std::string& s : v) out.push_back(Value(s));
  return out;
}

// Database names: a letter, then letters, digits, dots and dashes; at most 63 characters.
bool ValidDatabaseName(const std::string& name) {
  // Each byte is passed to isalpha and isalnum as unsigned char, since a negative char argument is
  // undefined; both follow the current C locale.
  if (name.empty() || name.size() > 63 || !std::isalpha(static_cast<unsigned char>(name[0]))) {
    return false;
  }
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
  });
}

base::Error Closed() {
  return base::Make<StatementError>("Orv.ClientError.Transaction.TransactionNotFound", "25N05",
                                    "The transaction has been closed.");
}

// Parameters arrive from the client: every text must be UTF-8, and a value the protocol layer
// could not build (a date-time in an unknown zone, say) is the request's fault.
base::Error CheckParameter(const Value& v, const std::string& name) {
  // Lists and map values are checked recursively and the first bad text is reported, always under
  // the top-level parameter name. Kinds other than text, list, map and invalid pass unchecked.
  if (const std::string* s = v.Get<std::string>()) {
    if (!base::ValidUTF8(*s)) {
      return ArgumentError(fmt::format("Parameter ${} holds text that is not valid UTF-8", name));
    }
  } else if (const dbtype::List* list = v.Get<dbtype::List>()) {
    for (const Value& item : *list) KIV_RETURN_IF_ERROR(CheckParameter(item, name));
  } else if (const dbtype::Map* map = v.Get<dbtype::Map>()) {
    for (const auto& [key, item] : *map) {
      if (!base::ValidUTF8(key)) {
        return ArgumentError(
            fmt::format("Parameter ${} holds a key that is not valid UTF-8", name));
      }
      KIV_RETURN_IF_ERROR(CheckParameter(item, name));
    }
  } else if (const dbtype::InvalidValue* bad = v.Get<dbtype::InvalidValue>()) {
    // The carried error's message is preferred; the plain message is the fallback when there is
    // none.
    return ArgumentError(fmt::format("Parameter ${} cannot be read: {}", name,
                                     bad->Err ? bad->Err.Message() : bad->Message));
  }
  return base::Error();
}

// The bookmark of the state after `commits` commits that changed the graph: "graphd:<commits>".
// Made for every commit, so it is written directly rather than through a format pattern.
std::string Bookmark(int64_t commits) {
  constexpr std::string_view kPrefix = "graphd:";
  // Twenty characters hold any int64 in decimal, sign included, so to_chars cannot run out of
  // room. For example, 12 commits give "graphd:12".
  char text[kPrefix.size() + 20];
  std::copy(kPrefix.begin(), kPrefix.end(), text);
  char* end = std::to_chars(text + kPrefix.size(), text + sizeof text, commits).ptr;
  return std::string(text, end);
}

base::Error FailedBefore() {
  return base::Make<StatementError>("Orv.ClientError.Transaction.TransactionTerminated", "25N01",
                                    "The transaction has failed and must be rolled back.");
}

}  // namespace

// ---- Cursor ----

Cursor::~Cursor() { EndStream(false); }

// Runs at most once; later calls return the saved error. A combinable statement runs and commits
// in one pass. Otherwise it runs in the transaction, and an auto-commit cursor finishes now unless
// it streams, in which case EndStream finishes it. Rows are dropped on error, so Fetch yields
// none.
base::Error Cursor::Execute(const base::Context& ctx) {
  if (executed_) return error_;
  executed_ = true;
  if (Combinable()) {
    error_ = tx_->ExecuteAndCommit(ctx, *this);
    if (error_) rows_.clear();
    return error_;
  }
  error_ = tx_->Execute(ctx, *this);
  // A streamed auto-commit read commits once its last row is made.
  if (owned_tx_ && (error_ || !stream_)) FinishOwned(ctx);
  if (error_) rows_.clear();
  return error_;
}

bool Cursor::Combinable() const {
  // EXPLAIN never writes, and a read-only statement has nothing to commit alongside.
  if (statement_->mode == ExecutionMode::kExplain || !IsUpdatingStatement(*statement_)) {
    return false;
  }
  // An auto-commit cursor owns its transaction, so an updating statement can always be committed
  // with it.
  if (owned_tx_) return true;
  // An explicit transaction's last statement, when nothing before it took a lock it keeps.
  return then_commit_ && tx_->state_ == Transaction::State::kOpen && !tx_->writes() &&
         tx_->streaming_ == nullptr;
}

// Commits the owned transaction and keeps its bookmark for the summary; a commit failure becomes
// the cursor's error. After an earlier error it rolls back instead.
void Cursor::FinishOwned(const base::Context& ctx) {
  if (error_) {
    owned_tx_->Rollback();
    return;
  }
  base::Result<std::string> bookmark = owned_tx_->Commit(ctx);
  if (bookmark.ok()) {
    summary_.bookmark = *bookmark;
  } else {
    error_ = bookmark.error();
  }
}

// Asks the stream for up to `want` more rows, appended to rows_. A failure marks an open
// transaction failed, so its later statements are refused, and ends the stream as incomplete,
// which rolls back an owned transaction.
base::Error Cursor::Pull(const base::Context& ctx, size_t want) {
  bool done = false;
  base::Error err = stream_->Fill(ctx, want, &rows_, &done);
  if (err) {
    error_ = err;
    rows_.clear();
    next_ = 0;
    if (tx_->state_ == Transaction::State::kOpen) tx_->state_ = Transaction::State::kFailed;
    EndStream(false);
    return err;
  }
  if (done) EndStream(true);
  return base::Error();
}

base::Error Cursor::Drain(const base::Context& ctx) {
  // Drops the rows already handed out, then reads every remaining row into memory, so the stream
  // and its shared lock end before another statement of the transaction runs.
  rows_.erase(rows_.begin(), rows_.begin() + static_cast<std::ptrdiff_t>(next_));
  next_ = 0;
  return Pull(ctx, SIZE_MAX);
}

void Cursor::EndStream(bool completed) {
  // Acts only while a stream exists, so repeated calls do nothing. It releases the shared lock the
  // statement took, clears the transaction's streaming mark if it names this cursor, and finishes
  // an owned transaction: commit when the rows all arrived, rollback otherwise.
  if (!stream_) return;
  stream_.reset();
  if (locked_db_) {
    locked_db_->lock().UnlockShared();
    locked_db_ = nullptr;
  }
  if (tx_->streaming_ == this) tx_->streaming_ = nullptr;
  if (owned_tx_ && owned_tx_->open()) {
    if (completed) {
      FinishOwned(base::Background());  // a read-only commit waits for nothing
    } else {
      owned_tx_->Rollback();
    }
  }
}

base::Error Cursor::Fetch(const base::Context& ctx, int64_t n,
                          std::vector<std::vector<Value>>* rows, bool* has_more) {
  KIV_RETURN_IF_ERROR(Execute(ctx));
  // A negative n asks for all rows: -1 becomes SIZE_MAX.
  const size_t want = n < 0 ? SIZE_MAX : static_cast<size_t>(n);
  // Pulls only when the buffered unread rows fall short, first erasing rows already handed out.
  // For example, with 10 rows buffered, next_ at 8 and want 5: 8 are erased, 2 remain, and 3 more
  // are pulled.
  if (stream_ && rows_.size() - next_ < want) {
    rows_.erase(rows_.begin(), rows_.begin() + static_cast<std::ptrdiff_t>(next_));
    next_ = 0;
    KIV_RETURN_IF_ERROR(Pull(ctx, want - rows_.size()));
  }
  size_t count = std::min(rows_.size() - next_, want);
  for (size_t i = 0; i < count; ++i) rows->push_back(std::move(rows_[next_++]));
  *has_more = next_ < rows_.size() || stream_ != nullptr;
  return error_;
}

base::Error Cursor::Discard(const base::Context& ctx) {
  KIV_RETURN_IF_ERROR(Execute(ctx));
  // Ending the stream as completed makes an owned read-only transaction commit rather than roll
  // back.
  EndStream(true);
  next_ = rows_.size();
  return error_;
}

// ---- Transaction ----

Transaction::~Transaction() {
  // A transaction dropped while open ends its stream, undoes its writes and releases its lock.
  if (state_ != State::kClosed) Rollback();
}

// Validates and parses without executing; execution waits for the cursor's first Fetch or Discard.
// Columns are known up front. Errors here leave the transaction's state unchanged, so it stays
// usable.
base::Result<std::unique_ptr<Cursor>> Transaction::Run(std::string_view text, dbtype::Map params) {
  if (state_ == State::kClosed) return Closed();
  if (state_ == State::kFailed) return FailedBefore();
  if (!base::ValidUTF8(text)) return SyntaxError("The statement is not valid UTF-8");
  for (const auto& [name, value] : params) {
    if (!base::ValidUTF8(name)) return ArgumentError("A parameter name is not valid UTF-8");
    KIV_RETURN_IF_ERROR(CheckParameter(value, name));
  }
  KIV_ASSIGN_OR_RETURN(std::shared_ptr<const Statement> st, engine_->statements_.Get(text));
  auto cursor = std::unique_ptr<Cursor>(new Cursor());
  if (const Query* q = std::get_if<Query>(&st->body)) {
    KIV_ASSIGN_OR_RETURN(cursor->columns_, QueryColumns(*q));
  } else if (const ShowCommand* cmd = std::get_if<ShowCommand>(&st->body)) {
    KIV_ASSIGN_OR_RETURN(cursor->columns_, CommandColumns(*cmd, ShowColumns(cmd->what)));
  }
  cursor->tx_ = this;
  cursor->statement_ = std::move(st);
  cursor->params_ = std::move(params);
  return cursor;
}

base::Result<std::unique_ptr<Cursor>> Transaction::RunThenCommit(std::string_view text,
                                                                 dbtype::Map params) {
  KIV_ASSIGN_OR_RETURN(std::unique_ptr<Cursor> cursor, Run(text, std::move(params)));
  // This lets Combinable run the statement and the commit together through the database's writers.
  cursor->then_commit_ = true;
  return cursor;
}

base::Error Transaction::Execute(const base::Context& ctx, Cursor& cursor) {
  if (state_ == State::kClosed) return Closed();
  if (state_ == State::kFailed) return FailedBefore();
  // The rows of a streaming cursor must not see what this statement does.
  if (streaming_ != nullptr && streaming_ != &cursor) {
    if (base::Error err = streaming_->Drain(ctx)) return err;
  }
  const Statement& st = *cursor.statement_;
  bool explain = st.mode == ExecutionMode::kExplain;
  bool updating = IsUpdatingStatement(st) && !explain;
  bool admin = std::holds_alternative<CreateDatabaseCommand>(st.body) && !explain;
  // Failing either check marks the transaction failed, so only a rollback remains.
  if (updating || admin) {
    if (mode_ == AccessMode::kRead) {
      state_ = State::kFailed;
      return base::Make<StatementError>("Orv.ClientError.Statement.AccessMode", "08N08",
                                        "Writing in read access mode not allowed.");
    }
    if (!principal_.can_write) {
      state_ = State::kFailed;
      return Forbidden(
          fmt::format("Write operations are not allowed for user '{}'.", principal_.user));
    }
  }
  // An updating statement takes the exclusive side and keeps it to the transaction's end; a
  // read-only one outside a writing transaction holds the shared side while it runs.
  bool shared_for_statement = false;
  // Locks are taken only when nothing is held yet. An update then takes the exclusive side and
  // keeps it until Release; a read takes the shared side for this statement. Under kExclusive or
  // kLent, the hold that ExecuteAndCommit sets, no lock is taken here.
  if (updating && hold_ == Hold::kNone) {
    KIV_RETURN_IF_ERROR(db_->lock().LockExclusive(ctx));
    hold_ = Hold::kExclusive;
  } else if (hold_ == Hold::kNone) {
    KIV_RETURN_IF_ERROR(db_->lock().LockShared(ctx));
    shared_for_statement = true;
  }
  // seen_ is the furthest log offset any state this transaction read could depend on; reads and
  // commits wait for the log to be flushed that far.
  seen_ = std::max(seen_, db_->logged());
  bool writer = writes();
  Graph& graph = db_->graph();
  // The savepoint lets a failed statement undo only its own changes, leaving earlier statements'
  // changes for the final rollback.
  size_t savepoint = graph.Savepoint();
  QueryEnv env;
  env.graph = &graph;
  env.params = &cursor.params_;
  env.statement_time = engine_->Now();
  env.explain = explain;
  env.plan = st.mode != ExecutionMode::kNormal;
  env.procedures = &engine_->procedures_;
  env.ctx = ctx;
  env.memory_budget = engine_->options_.statement_memory;
  cursor.summary_.database = db_->name();
  base::Error err = ExecuteBody(st, env, cursor);
  // Uniqueness holds at the end of every updating statement, before its rows are delivered.
  if (!err && writer) err = graph.CheckConstraints(savepoint);
  // On error the statement's changes are undone, the transaction fails, and any rows or stream are
  // dropped.
  if (err) {
    if (writer) graph.RollbackTo(savepoint);
    state_ = State::kFailed;
    cursor.rows_.clear();
    cursor.stream_.reset();
  }
  // A registered stream is drained by the transaction's next statement and ended by Commit or
  // Rollback.
  if (cursor.stream_) {
    streaming_ = &cursor;
    if (shared_for_statement) cursor.locked_db_ = db_;  // released when the stream ends
  } else if (shared_for_statement) {
    db_->lock().UnlockShared();
  }
  if (shared_for_statement && !err) {
    // What this statement read is given out only once it is durable (a stream holds the shared
    // side, so no commit can come between this wait and its rows).
    err = WaitDurable(seen_);
    // If the flush fails, nothing read reaches the client: the stream is dropped, the shared side
    // taken for this statement is released, and the streaming mark is cleared.
    if (err) {
      cursor.rows_.clear();
      if (cursor.stream_) {
        cursor.stream_.reset();
        cursor.locked_db_->lock().UnlockShared();
        cursor.locked_db_ = nullptr;
        streaming_ = nullptr;
      }
    }
  }
  return err;
}

// Runs the statement and its commit inside the database's writers run, whose callback returns the
// log offset written. With hold_ set to kLent, Execute takes no lock of its own. An auto-commit
// cursor then waits for the flush and gets a fresh bookmark; an explicit transaction keeps the
// result in logged_ for its Commit call to answer.
base::Error Transaction::ExecuteAndCommit(const base::Context& ctx, Cursor& cursor) {
  base::Error failed;
  // Starts at offset zero, which WaitDurable treats as nothing to wait for.
  base::Result<uint64_t> logged = uint64_t{0};
  base::Error ran = db_->writers().Run(ctx, [&]() -> uint64_t {
    hold_ = Hold::kLent;
    if (base::Error err = Execute(ctx, cursor)) {
      Rollback();
      failed = err;
      return 0;
    }
    logged = LogCommit();
    Release();
    state_ = State::kClosed;
    return logged.ok() ? *logged : 0;
  });
  if (ran) {
    Rollback();  // it never started: there is nothing to undo
    return ran;
  }
  KIV_RETURN_IF_ERROR(failed);
  if (!cursor.owned_tx_) {
    logged_ = std::move(logged);
    return base::Error();
  }
  KIV_RETURN_IF_ERROR(logged.error());
  KIV_RETURN_IF_ERROR(WaitDurable(*logged));
  cursor.summary_.bookmark = engine_->NextBookmark();
  return base::Error();
}

base::Error Transaction::WaitDurable(uint64_t offset) {
  // With no log, or at offset zero, there is nothing to flush.
  if (!engine_->log_ || offset == 0) return base::Error();
  return engine_->log_->Sync(offset);
}

base::Error Transaction::ExecuteBody(const Statement& st, QueryEnv& env, Cursor& cursor) {
  Summary& summary = cursor.summary_;
  bool profile = st.mode == ExecutionMode::kProfile;
  if (const Query* q = std::get_if<Query>(&st.body)) {
    // A non-profiled read tries to stream first; when StreamQuery gives no stream, the query runs
    // in full below.
    if (!profile && !IsUpdating(*q)) {
      KIV_ASSIGN_OR_RETURN(cursor.stream_, StreamQuery(*q, env));
      if (cursor.stream_) {
        summary.query_type = "r";
        return base::Error();
      }
    }
    KIV_ASSIGN_OR_RETURN(QueryOutput out, ExecuteQuery(*q, cursor.columns_, env));
    cursor.rows_ = std::move(out.rows);
    summary.counters = out.counters;
    bool updating = IsUpdating(*q);
    // A query reads if it returns columns or has a MATCH: CREATE with a RETURN gives "rw", and a
    // bare CREATE gives "w".
    bool reads = !cursor.columns_.empty() ||
                 std::any_of(q->clauses.begin(), q->clauses.end(), [](const Clause& c) {
                   return std::holds_alternative<MatchClause>(c.v);
                 });
    summary.query_type = updating ? (reads ? "rw" : "w") : "r";
    if (env.explain) summary.plan = out.plan.ToValue(false);
    if (profile) summary.profile = out.plan.ToValue(true);
    return base::Error();
  }
  if (const ShowCommand* cmd = std::get_if<ShowCommand>(&st.body)) {
    summary.query_type = "r";
    return RunCommand(*cmd, env, cursor);
  }
  // Schema and administration commands report type "s".
  summary.query_type = "s";
  if (env.explain) {
    PlanOperator op;
    op.type = "AdministrationCommand";
    summary.plan = op.ToValue(false);
    return base::Error();
  }
  if (const auto* create = std::get_if<CreateDatabaseCommand>(&st.body)) {
    if (db_->name() != kSystem) {
      return base::Make<StatementError>(
          "Orv.ClientError.Statement.UnsupportedAdministrationCommand", "42N17",
          "This is an administration command and it should be executed against the system "
          "database: CREATE DATABASE");
    }
    EvalContext ec;
    ec.params = env.params;
    // The name is evaluated with only the parameters in scope and an empty row, so a parameter can
    // supply it.
    KIV_ASSIGN_OR_RETURN(Value name, Eval(ec, *create->name, Row()));
    const std::string* text = name.Get<std::string>();
    if (!text) return TypeError("A database name must be a text");
    if (!ValidDatabaseName(*text)) {
      return ArgumentError(fmt::format("Invalid database name '{}'.", *text));
    }
    if (engine_->HasDatabase(*text)) {
      // With IF NOT EXISTS, an existing name makes the command do nothing, with no counters.
      if (create->if_not_exists) return base::Error();
      return DatabaseExists(
          fmt::format("Failed to create the specified database '{}': Database "
                      "already exists.",
                      *text));
    }
    KIV_RETURN_IF_ERROR(engine_->CreateDatabase(*text));
    summary.counters.system_updates = 1;
    return base::Error();
  }
  return RunSchema(st, env, summary.counters);
}

base::Error Transaction::RunSchema(const Statement& st, QueryEnv& env, Counters& counters) {
  Graph& g = *env.graph;
  if (const auto* c = std::get_if<CreateIndexCommand>(&st.body)) {
    // IF NOT EXISTS skips the command when either an index or a constraint already has the name.
    if (c->if_not_exists && (g.indexes().count(c->name) || g.constraints().count(c->name))) {
      return base::Error();
    }
    // An index made by this command has an empty owning constraint.
    KIV_RETURN_IF_ERROR(g.CreateIndex(IndexDef{c->name, c->type, c->label, c->properties, ""}));
    counters.indexes_added = 1;
    return base::Error();
  }
  if (const auto* c = std::get_if<CreateConstraintCommand>(&st.body)) {
    if (c->if_not_exists && (g.constraints().count(c->name) || g.indexes().count(c->name))) {
      return base::Error();
    }
    KIV_RETURN_IF_ERROR(g.CreateConstraint(ConstraintDef{c->name, c->label, c->properties}));
    counters.constraints_added = 1;
    return base::Error();
  }
  // Any other body reaching here must be a drop; std::get throws bad_variant_access otherwise.
  const auto& d = std::get<DropSchemaCommand>(st.body);
  bool exists = d.constraint ? g.constraints().count(d.name) > 0 : g.indexes().count(d.name) > 0;
  // Without IF EXISTS, a missing name still goes to the drop call, which reports it.
  if (!exists && d.if_exists) return base::Error();
  if (d.constraint) {
    KIV_RETURN_IF_ERROR(g.DropConstraint(d.name));
    counters.constraints_removed = 1;
  } else {
    KIV_RETURN_IF_ERROR(g.DropIndex(d.name));
    counters.indexes_removed = 1;
  }
  return base::Error();
}

base::Error Transaction::RunCommand(const ShowCommand& cmd, QueryEnv& env, Cursor& cursor) {
  const std::vector<std::string>& columns = ShowColumns(cmd.what);
  std::vector<std::vector<Value>> rows;
  switch (cmd.what) {
    case ShowCommand::What::kDatabases:
      for (const std::string& name : engine_->DatabaseNames()) {
        rows.push_back({Value(name), Value(name == kSystem ? "system" : "standard"),
                        Value(dbtype::List()), Value("read-write"), Value("localhost:7687"),
                        Value("primary"), Value(true), Value("online"), Value("online"), Value(""),
                        Value(false), Value(false), Value(dbtype::List())});
      }
      break;
    case ShowCommand::What::kIndexes: {
      int64_t id = 0;
      for (const auto& [name, def] : env.graph->indexes()) {
        // The index type's integer value picks its name and provider, so these arrays follow the
        // enum's order.
        static constexpr const char* kTypes[] = {"RANGE", "TEXT", "POINT"};
        static constexpr const char* kProviders[] = {"range-1.0", "text-2.0", "point-1.0"};
        int t = static_cast<int>(def.type);
        // Ids count from 1 in the map's iteration order.
        rows.push_back({Value(++id), Value(name), Value("ONLINE"), Value(100.0), Value(kTypes[t]),
                        Value("NODE"), Value(dbtype::List{Value(def.label)}),
                        Value(Texts(def.properties)), Value(kProviders[t]),
                        def.owning_constraint.empty() ? Value() : Value(def.owning_constraint),
                        Value(), Value(int64_t{0})});
      }
      break;
    }
    case ShowCommand::What::kCurrentUser:
      rows.push_back({Value(principal_.user), Value(Texts(principal_.roles)), Value(false),
                      Value(false), Value()});
      break;
  }
  // EXPLAIN keeps the columns and the plan but gives no rows.
  if (env.explain) rows.clear();
  KIV_ASSIGN_OR_RETURN(QueryOutput out, ProjectCommandRows(cmd, columns, std::move(rows), env));
  cursor.rows_ = std::move(out.rows);
  if (env.explain) cursor.summary_.plan = out.plan.ToValue(false);
  return base::Error();
}

base::Result<std::string> Transaction::Commit(const base::Context&) {
  // logged_ is set only when the last statement was committed along with it. The transaction is
  // closed by then, so this branch must come before the closed check.
  if (logged_) {
    // The last statement logged the commit; what is left is Commit's own answer.
    base::Result<uint64_t> logged = std::move(*logged_);
    logged_.reset();
    KIV_RETURN_IF_ERROR(logged.error());
    KIV_RETURN_IF_ERROR(WaitDurable(*logged));
    return engine_->NextBookmark();
  }
  if (state_ == State::kClosed) return Closed();
  if (streaming_ != nullptr) streaming_->EndStream(false);  // its unread rows are dropped
  if (state_ == State::kFailed) {
    Rollback();
    return FailedBefore();
  }
  // Read before Release resets the hold.
  const bool wrote = writes();
  KIV_ASSIGN_OR_RETURN(uint64_t durable_at, LogCommit());
  // The lock goes before the flush, so that the next writers' records join the same flush;
  // this commit is acknowledged only once it, and every commit it could read, is durable.
  Release();
  state_ = State::kClosed;
  KIV_RETURN_IF_ERROR(WaitDurable(durable_at));
  // A transaction that changed nothing leaves the state it read, so it gets that state's
  // bookmark: readers then share one bookmark instead of each adding one of their own to the
  // bookmark sets of the clients that chain them.
  return wrote ? engine_->NextBookmark() : engine_->LastBookmark();
}

base::Result<uint64_t> Transaction::LogCommit() {
  uint64_t durable_at = seen_;  // where the log must be flushed to
  if (!writes()) return durable_at;
  Graph& g = db_->graph();
  // With no log or an empty journal nothing is written, and durable_at stays seen_, so the commit
  // still waits for what it read.
  if (engine_->log_ && !g.journal().empty()) {
    base::Result<uint64_t> written = engine_->log_->Write(EncodeChanges(db_->name(), g.journal()));
    if (!written.ok()) {
      // A record the log refused (too large, a broken log, no room to extend the file) changes
      // nothing.
      Rollback();
      return written.error();
    }
    durable_at = *written;
    // Raising the database's logged offset lets later transactions' seen_ cover this commit.
    db_->set_logged(durable_at);
  }
  // Cleared once logged, so the next transaction journals only its own changes.
  g.ClearJournal();
  return durable_at;
}

void Transaction::Rollback() {
  // The stream ends first, then every change back to savepoint 0 is undone, and only then is the
  // lock released.
  if (streaming_ != nullptr) streaming_->EndStream(false);
  if (writes()) db_->graph().RollbackTo(0);
  Release();
  state_ = State::kClosed;
}

void Transaction::Release() {
  // Only the exclusive side is released here; shared locks belong to single statements, and a
  // kLent hold owns no lock.
  if (hold_ == Hold::kExclusive) db_->lock().UnlockExclusive();
  hold_ = Hold::kNone;
}

// ---- Engine ----

Engine::Engine(EngineOptions options) : options_(std::move(options)) {
  procedures_.version = options_.version;
  // The system database exists before replay, so log records can name it.
  databases_.emplace(kSystem, NewDatabase(kSystem));
}

base::Result<std::unique_ptr<Engine>> Engine::Open(EngineOptions options) {
  std::unique_ptr<Engine> engine(new Engine(std::move(options)));
  // An empty data directory means no log: nothing is written, and every durability wait returns at
  // once.
  if (!engine->options_.data_dir.empty()) {
    Engine* e = engine.get();
    LogOptions log_options;
    log_options.max_record = engine->options_.max_commit_bytes;
    log_options.flush = engine->options_.log_flush;
    KIV_ASSIGN_OR_RETURN(
        engine->log_,
        Log::Open(
            engine->options_.data_dir,
            [e](std::string_view payload) { return e->ReplayRecord(payload); }, log_options));
  }
  return engine;
}

base::Error Engine::ReplayRecord(std::string_view payload) {
  KIV_ASSIGN_OR_RETURN(LogRecord rec, DecodeRecord(payload));
  // A creation record carries no changes; a name already present is left as it is by emplace.
  if (!rec.created_database.empty()) {
    databases_.emplace(rec.created_database, NewDatabase(rec.created_database));
    return base::Error();
  }
  Database* db = Find(rec.database);
  // A change record for a database no earlier record created stops replay with a storage error.
  if (!db) return StorageError(fmt::format("the log names an unknown database {}", rec.database));
  for (const Change& c : rec.changes) KIV_RETURN_IF_ERROR(db->graph().Replay(c));
  return base::Error();
}

std::shared_ptr<Database> Engine::NewDatabase(const std::string& name) {
  // A failed flush is seen again by each caller's own wait for it.
  return std::make_shared<Database>(name, [this](uint64_t offset) {
    if (log_) (void)log_->Sync(offset);
  });
}

Database* Engine::Find(const std::string& name) const {
  // Every transaction looks its database up: a waiter spins and yields rather than sleeps.
  base::LockSpinning(mu_);
  // adopt_lock takes over the mutex LockSpinning already holds and unlocks it at scope end.
  std::lock_guard<std::mutex> lock(mu_, std::adopt_lock);
  auto it = databases_.find(name);
  return it == databases_.end() ? nullptr : it->second.get();
}

bool Engine::HasDatabase(const std::string& name) const { return Find(name) != nullptr; }

std::vector<std::string> Engine::DatabaseNames() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> names;
  for (const auto& kv : databases_) names.push_back(kv.first);
  return names;
}

base::Error Engine::CreateDatabase(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  if (databases_.count(name)) {
    return DatabaseExists(fmt::format("Database '{}' already exists.", name));
  }
  // The creation is logged before the database is added, so a refused append leaves no database
  // behind; mu_ is held throughout, so two creations of one name cannot both be logged.
  if (log_) KIV_RETURN_IF_ERROR(log_->Append(EncodeCreateDatabase(name)));
  databases_.emplace(name, NewDatabase(name));
  return base::Error();
}

base::Result<std::unique_ptr<Transaction>> Engine::Begin(const std::string& database,
                                                         Principal principal, AccessMode mode) {
  Database* db = Find(database);
  if (!db) {
    return DatabaseNotFound(fmt::format("Database does not exist. Database name: '{}'.", database));
  }
  // No lock is taken here; locking waits for the first statement.
  return std::unique_ptr<Transaction>(new Transaction(this, db, std::move(principal), mode));
}

base::Result<std::unique_ptr<Cursor>> Engine::RunAutoCommit(const std::string& database,
                                                            Principal principal, AccessMode mode,
                                                            std::string_view text,
                                                            dbtype::Map params) {
  KIV_ASSIGN_OR_RETURN(std::unique_ptr<Transaction> tx,
                       Begin(database, std::move(principal), mode));
  KIV_ASSIGN_OR_RETURN(std::unique_ptr<Cursor> cursor, tx->Run(text, std::move(params)));
  // From here the cursor owns the transaction, and its Execute or EndStream commits or rolls it
  // back.
  cursor->owned_tx_ = std::move(tx);
  return cursor;
}

dbtype::DateTime Engine::Now() const {
  return options_.clock ? options_.clock() : dbtype::DateTime::Now();
}

// fetch_add returns the old count, so the first commit gets "graphd:1", and LastBookmark then also
// reads "graphd:1".
std::string Engine::NextBookmark() { return Bookmark(commits_.fetch_add(1) + 1); }

std::string Engine::LastBookmark() const { return Bookmark(commits_.load()); }

}  // namespace graphd
