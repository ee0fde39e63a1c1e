/*
 * Implements the driver's session: it opens over the parts every session shares, runs auto-commit
 * queries and explicit transactions, and gives each borrowed connection back to the pool. Run and
 * BeginTransaction first call start, which checks the session's state and finishes any held
 * auto-commit result. They then call getConnection, which finds a server list and borrows from the
 * pool. A session without a database name finds its home database, from the cache's guess or by
 * asking the router. pinHomeDatabase records the answer once, and later acquisitions select that
 * database. Callbacks given to connections, results and transactions hold the session only weakly,
 * so none of them keeps it alive.
 */
#include "orvane/session.h"

#include <typeinfo>

#include "libs/base/duration.h"
#include "libs/base/format.h"
#include "orvane/cache_key.h"
#include "orvane/db/errors.h"
#include "orvane/internal/errorutil/errors.h"
#include "orvane/internal/errorutil/functions.h"
#include "orvane/session_impl.h"

namespace orvane {
namespace {

// Component name given with every log line of this file.
constexpr char kLogName[] = "session";

// Wraps text as the usage error returned for calls made in the wrong session state.
base::Error Usage(std::string text) { return base::Make<errorutil::UsageError>(std::move(text)); }

// How far off a deadline is, for the debug lines of connection acquisition.
std::string DeadlineText(base::Clock::time_point deadline) {
  // The deadline minus the current time, so a deadline already passed prints as a negative
  // duration.
  return base::FormatDuration(
             std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - base::Clock::now())) +
         " from now";
}

// A session's log id. A session whose logger discards everything needs none: it is never shown,
// and taking one touches the process-wide counter that the sessions of every thread share.
std::string SessionLogId(const log::Logger& logger) {
  return typeid(logger) == typeid(log::Void) ? std::string() : log::NewId();
}

// The parts with a logger that discards everything in place of none.
std::shared_ptr<const SessionShared> WithLogger(std::shared_ptr<const SessionShared> shared) {
  // A logger is already present, so the driver's shared record is used as it is.
  if (shared->Log) return shared;
  // The shared record is const, so a session without a logger gets its own copy with a discarding
  // logger. Every later field reads from that copy.
  auto with = std::make_shared<SessionShared>(*shared);
  with->Log = std::make_shared<log::Void>();
  return with;
}

}  // namespace

// The session must be owned by a shared_ptr, because its callbacks are built from weak_from_this.
std::shared_ptr<Session> MakeSession(const base::Context& ctx,
                                     const std::shared_ptr<const SessionShared>& shared,
                                     std::optional<internal::db::ReAuthToken>&& auth,
                                     SessionConfig&& config) {
  return std::make_shared<session>(ctx, shared, std::move(auth), std::move(config));
}

// Every field after shared_ reads from the patched record, so log_ is never null. fetchSize_ takes
// 0 as the driver's setting: with FetchSize 0 and a driver value of 1000 it is 1000, while
// FetchAll (-1) is kept. auth_ refers to ownAuth_ when credentials were given, else to the
// driver's.
session::session(const base::Context& ctx, const std::shared_ptr<const SessionShared>& shared,
                 std::optional<internal::db::ReAuthToken>&& auth, SessionConfig&& config)
    : shared_(WithLogger(shared)),
      driverConfig_(shared_->Config),
      defaultMode_(config.AccessMode),
      bookmarks_(std::move(config.BookmarkManager), std::move(config.Bookmarks)),
      resolveHomeDb_(config.DatabaseName.empty()),
      pool_(shared_->Pool),
      router_(shared_->Router),
      cache_(shared_->Cache),
      logId_(SessionLogId(*shared_->Log)),
      log_(shared_->Log),
      fetchSize_(config.FetchSize != 0 ? config.FetchSize : driverConfig_->FetchSize),
      databaseName_(std::move(config.DatabaseName)),
      impersonatedUser_(std::move(config.ImpersonatedUser)),
      boltLogger_(std::move(config.BoltLogger)),
      notificationConfig_{std::move(config.NotificationsMinSeverity),
                          std::move(config.NotificationsDisabledCategories),
                          std::move(config.NotificationsDisabledClassifications)},
      ownAuth_(std::move(auth)),
      auth_(ownAuth_ ? *ownAuth_ : shared_->Auth) {
  log_->Debugf(kLogName, logId_, "Created");
  // Only a session without a database of its own uses a home-database guess.
  std::string key;
  // The home-database guess is read only when a cache exists and the session was opened without a
  // database name.
  if (cache_ && resolveHomeDb_) {
    base::Result<std::string> computed =
        ComputeCacheKey(ctx, auth_, *cache_, impersonatedUser_);
    if (computed.ok()) {
      key = *computed;
    } else {
      log_->Warnf(kLogName, logId_, "Failed to compute cache key: %v", computed.error());
    }
    auto [name, found] = cache_->Get(key);
    if (found) {
      log_->Debugf(kLogName, logId_, "Home database guess retrieved from cache: '%s'", name);
      // Kept as a guess only: getServerList uses it later, and only while the cache is enabled.
      homeDbGuess_ = name;
    } else {
      log_->Debugf(kLogName, logId_, "No home database guess found in cache for provided user");
    }
  }
}

// A result still open at destruction is abandoned and its close hook run, which gives the
// connection back. The hook's weak lock fails at this point, so it leaves autocommitTx_ alone.
session::~session() {
  if (autocommitTx_ && !autocommitTx_->closed) {
    autocommitTx_->res->abandon();
    autocommitTx_->closed = true;
    autocommitTx_->onClosed();
  }
}

void session::logError(const base::Error& err) { log_->Error(kLogName, logId_, err); }

// Shared entry check for Run, BeginTransaction and managed calls: it refuses a closed session or
// one with an explicit transaction open, finishes a held auto-commit result, and builds the
// transaction settings.
base::Result<TransactionConfig> session::start(
    const base::Context& ctx, Entry entry, const std::vector<TransactionConfigurer>& configurers) {
  if (closed_) {
    base::Error err = Usage("Operation attempted on a closed session");
    logError(err);
    return err;
  }
  if (explicitTx_) {
    base::Error err = Usage(
        entry == Entry::kRun ? "Trying to run auto-commit transaction while in explicit transaction"
                             : "Session already has a pending transaction");
    // A managed call reports this error itself, so it is not logged here.
    if (entry != Entry::kManaged) logError(err);
    return err;
  }
  // The transaction's clean-up clears autocommitTx_; hold it until the call returns.
  if (std::shared_ptr<autocommitTransaction> held = autocommitTx_) held->done(ctx);
  TransactionConfig config;
  for (const TransactionConfigurer& configure : configurers) configure(config);
  // Checks the timeout the configurers set. For example, -5ns is refused, while 0 and the
  // DefaultTxConfigTimeout sentinel pass.
  if (config.Timeout < std::chrono::nanoseconds(0) &&
      config.Timeout != internal::db::DefaultTxConfigTimeout) {
    return Usage(base::Sprintf("Negative transaction timeouts are not allowed. Given: %d",
                               config.Timeout.count()));
  }
  return config;
}

// The bookmarks are moved into the record; the configured timeout and metadata, the impersonated
// user and the notification settings are copied in.
internal::db::TxConfig session::txConfig(internal::db::AccessMode mode,
                                         std::vector<std::string>&& bookmarks,
                                         const TransactionConfig& config) const {
  // Each field is made once, in place.
  return internal::db::TxConfig{
      mode,
      std::move(bookmarks),
      config.Timeout,
      impersonatedUser_,
      config.Metadata,
      notificationConfig_};
}

// Captures the raw session, so the supplier may run only while the session lives; the router calls
// it during a server-list update.
internal::db::BookmarksSupplier session::bookmarkSupplier() {
  return [this](const base::Context& ctx) { return bookmarks_.GetBookmarks(ctx); };
}

// Returns a connection for the access mode, ready for the session's database. The deadline is the
// reading (or now) plus the acquisition timeout: with a 60s timeout it falls 60s ahead. A timeout
// of zero or less adds no deadline of its own, leaving only ctx's.
base::Result<std::shared_ptr<internal::db::Connection>> session::getConnection(
    const base::Context& ctx, internal::db::AccessMode mode, std::chrono::nanoseconds idleness,
    std::optional<base::Clock::time_point> clock_reading) {
  // Every step runs under the acquisition context, routing and home-database lookups included.
  // Nothing keeps it past the acquisition, so it needs no cancel function: it ends with this call.
  // It is made only for a step that may wait: a connection at hand costs none.
  const std::chrono::nanoseconds timeout = driverConfig_->ConnectionAcquisitionTimeout;
  base::DeferredDeadline acquisition(
      ctx, timeout > std::chrono::nanoseconds(0)
               ? std::optional<base::Clock::time_point>(
                     (clock_reading ? *clock_reading : base::Clock::now()) + timeout)
               : std::nullopt);
  // The texts of these lines are made only for a logger that keeps them.
  if (log_->DebugEnabled()) {
    if (timeout > std::chrono::nanoseconds(0)) {
      log_->Debugf(kLogName, logId_,
                   "connection acquisition timeout is %s, resolved deadline is: %s",
                   base::FormatDuration(timeout), DeadlineText(*acquisition.Deadline()));
    } else if (std::optional<base::Clock::time_point> deadline = ctx.Deadline()) {
      log_->Debugf(kLogName, logId_, "connection acquisition user-provided deadline is: %s",
                   DeadlineText(*deadline));
    }
  }

  // Returns the connection together with whether its server list came from the home-database
  // guess.
  auto acquire = [&]() -> base::Result<std::pair<std::shared_ptr<internal::db::Connection>, bool>> {
    // A router with one list for every database lends it in place, once the session knows its
    // database (finding the home database may still have to ask the router).
    const std::vector<std::string>* fixed = resolveHomeDb_ ? nullptr : router_->FixedServers();
    std::pair<std::vector<std::string>, bool> listed;
    if (fixed == nullptr) {
      auto servers = getServerList(acquisition.Get(), mode);
      if (!servers.ok()) return errorutil::WrapError(servers.error());
      listed = std::move(*servers);
    }
    auto conn = borrowConnection(acquisition, fixed ? *fixed : listed.first, idleness);
    if (!conn.ok()) return errorutil::WrapError(conn.error());
    return std::make_pair(std::move(*conn), listed.second);
  };
  auto acquired = acquire();
  if (!acquired.ok()) return acquired.error();
  std::shared_ptr<internal::db::Connection> conn = std::move(acquired->first);
  // A server reached through the guess without server-side routing could hold another database, so
  // the connection goes back and the acquisition is repeated once.
  if (acquired->second && !conn->IsSsrEnabled()) {
    log_->Debugf(kLogName, logId_,
                 "Connection without SSR enabled was acquired using home database guess '%s', "
                 "falling back to resolving as normal",
                 homeDbGuess_);
    pool_->Return(acquisition.Get(), conn);
    acquired = acquire();
    if (!acquired.ok()) return acquired.error();
    conn = std::move(acquired->first);
  }

  // Only a session still looking for its home database listens; any other clears what an
  // earlier borrower left.
  if (resolveHomeDb_) {
    std::weak_ptr<session> self = weak_from_this();
    conn->SetPinHomeDatabaseCallback([self](const base::Context& c, const std::string& database) {
      if (std::shared_ptr<session> s = self.lock()) s->pinHomeDatabase(c, database);
    });
  } else {
    conn->SetPinHomeDatabaseCallback(nullptr);
  }
  // A named database needs a server with a database selector. Without one the connection is given
  // back before the error is returned.
  if (!databaseName_.empty()) {
    internal::db::DatabaseSelector* selector = conn->Selector();
    if (selector == nullptr) {
      pool_->Return(acquisition.Get(), conn);
      return base::Make<db::FeatureNotSupportedError>(conn->ServerName(), "multi-database",
                                                      "requires at least server v4");
    }
    selector->SelectDatabase(databaseName_);
  }
  return conn;
}

// Returns the servers and whether they were found through the cached guess. With no usable guess,
// the home database is resolved first, which pins databaseName_ for the normal lookup below.
base::Result<std::pair<std::vector<std::string>, bool>> session::getServerList(
    const base::Context& ctx, internal::db::AccessMode mode) {
  if (resolveHomeDb_) {
    if (!homeDbGuess_.empty() && cache_ && cache_->IsEnabled()) {
      log_->Debugf(kLogName, logId_,
                   "Using cached home database guess '%s' for server list resolution",
                   homeDbGuess_);
      std::weak_ptr<session> self = weak_from_this();
      // The router reports the database it actually routed to, and the callback pins it as the
      // home database.
      auto servers = getOrUpdateServers(ctx, mode, true, [self, ctx](const std::string& database) {
        if (std::shared_ptr<session> s = self.lock()) s->pinHomeDatabase(ctx, database);
      });
      if (!servers.ok()) return servers.error();
      return std::make_pair(std::move(*servers), true);
    }
    log_->Debugf(kLogName, logId_,
                 "No valid cached home database guess available, resolving home database");
    KIV_RETURN_IF_ERROR(resolveHomeDatabase(ctx));
  }
  auto servers = getOrUpdateServers(ctx, mode, false, nullptr);
  if (!servers.ok()) return servers.error();
  return std::make_pair(std::move(*servers), false);
}

base::Result<std::vector<std::string>> session::getOrUpdateServers(
    const base::Context& ctx, internal::db::AccessMode mode, bool guess,
    internal::db::DatabaseNameCallback callback) {
  // With a guess the selection names homeDbGuess_ and is marked as a guess; otherwise it names
  // databaseName_.
  internal::db::DatabaseSelection selection{guess ? homeDbGuess_ : databaseName_, guess};
  if (mode == internal::db::ReadMode) {
    return router_->GetOrUpdateReaders(ctx, bookmarkSupplier(), selection, auth_,
                                       boltLogger_, std::move(callback));
  }
  return router_->GetOrUpdateWriters(ctx, bookmarkSupplier(), selection, auth_, boltLogger_,
                                     std::move(callback));
}

base::Result<std::shared_ptr<internal::db::Connection>> session::borrowConnection(
    base::DeferredDeadline& ctx, const std::vector<std::string>& servers,
    std::chrono::nanoseconds idleness) {
  // Only an acquisition timeout of exactly zero passes false; a negative one still passes true.
  const bool wait = driverConfig_->ConnectionAcquisitionTimeout != std::chrono::nanoseconds(0);
  // Borrow calls the function only while it runs, so a reference is enough.
  return pool_->Borrow(
      ctx, [&servers] { return &servers; }, wait, boltLogger_, idleness, auth_);
}

// Does nothing once the database is known. Otherwise it asks the router for the default database
// under the current bookmarks, then pins the answer; any failure is returned as it is.
base::Error session::resolveHomeDatabase(const base::Context& ctx) {
  if (!resolveHomeDb_) return base::Error();
  KIV_ASSIGN_OR_RETURN(std::vector<std::string> bookmarks, bookmarks_.GetBookmarks(ctx));
  KIV_ASSIGN_OR_RETURN(std::string name,
                       router_->GetNameOfDefaultDatabase(ctx, bookmarks, impersonatedUser_,
                                                         auth_, boltLogger_));
  pinHomeDatabase(ctx, name);
  return base::Error();
}

// Only the first pin counts, since it clears resolveHomeDb_. Setting databaseName_ makes later
// acquisitions select this database and use a router's fixed list. The cache is updated only when
// its key can be computed.
void session::pinHomeDatabase(const base::Context& ctx, const std::string& database) {
  if (!resolveHomeDb_) return;
  if (cache_) {
    base::Result<std::string> key = ComputeCacheKey(ctx, auth_, *cache_, impersonatedUser_);
    if (key.ok()) {
      cache_->Set(*key, database);
      log_->Debugf(kLogName, logId_, "Cached home database '%s'", database);
    } else {
      log_->Warnf(kLogName, logId_, "Failed to compute cache key: %v", key.error());
    }
  }
  log_->Debugf(kLogName, logId_, "Resolved home database, uses db '%s'", database);
  homeDbGuess_ = database;
  databaseName_ = database;
  resolveHomeDb_ = false;
}

// Replaces the bookmarks sent with the transaction by the one the connection now holds; a null
// connection changes nothing.
base::Error session::retrieveBookmarks(const base::Context& ctx, internal::db::Connection* conn,
                                       const std::vector<std::string>& sent) {
  if (conn == nullptr) return base::Error();
  return bookmarks_.ReplaceBookmarks(ctx, sent, conn->Bookmark());
}

// The connection is given back on every failure after it is borrowed. On success it stays with the
// result until the auto-commit transaction closes.
base::Result<std::shared_ptr<Result>> session::Run(
    const base::Context& ctx, const std::string& cypher, const dbtype::Map& params,
    const std::vector<TransactionConfigurer>& configurers) {
  KIV_ASSIGN_OR_RETURN(TransactionConfig config, start(ctx, Entry::kRun, configurers));
  auto got = getConnection(ctx, defaultMode_, driverConfig_->ConnectionLivenessCheckTimeout);
  if (!got.ok()) return errorutil::WrapError(got.error());
  std::shared_ptr<internal::db::Connection> conn = std::move(*got);
  if (!driverConfig_->TelemetryDisabled)
    conn->Telemetry(telemetry::API::AutoCommitTransaction, nullptr);
  auto bookmarks = bookmarks_.GetBookmarks(ctx);
  if (!bookmarks.ok()) {
    pool_->Return(ctx, conn);
    return errorutil::WrapError(bookmarks.error());
  }
  // The bookmarks are copied because the hook below keeps its own copy to pass to
  // retrieveBookmarks.
  auto stream = conn->Run(ctx, internal::db::Command{cypher, params, fetchSize_},
                          txConfig(defaultMode_, std::vector<std::string>(*bookmarks), config));
  if (!stream.ok()) {
    pool_->Return(ctx, conn);
    return errorutil::WrapError(stream.error());
  }
  // The hook reads the connection's bookmark, so it acts only while the session holds it.
  auto held = std::make_shared<bool>(true);
  std::weak_ptr<session> self = weak_from_this();
  auto hook = [self, ctx, held, conn_ptr = conn.get(), sent = *bookmarks] {
    std::shared_ptr<session> s = self.lock();
    if (!s || !*held) return;
    if (base::Error err = s->retrieveBookmarks(ctx, conn_ptr, sent)) {
      s->log_->Warnf(
          kLogName, s->logId_,
          "could not retrieve bookmarks after result consumption: %s\nthe result of the "
          "initiating auto-commit transaction may not be visible to subsequent operations",
          err.Message());
    }
  };
  auto res = std::make_shared<result>(conn, *stream, cypher, params, nullptr, std::move(hook));
  auto tx = std::make_shared<autocommitTransaction>();
  tx->conn = conn;
  tx->res = res;
  // A later Run may already have replaced autocommitTx_, so it is cleared only while it still
  // points at this transaction.
  tx->onClosed = [self, ctx, held, conn, pool = pool_, raw = tx.get()] {
    *held = false;
    pool->Return(ctx, conn);
    if (std::shared_ptr<session> s = self.lock()) {
      if (s->autocommitTx_.get() == raw) s->autocommitTx_ = nullptr;
    }
  };
  autocommitTx_ = tx;
  return std::shared_ptr<Result>(res);
}

// Same order as Run, except that the connection stays with the transaction until its close
// callback runs.
base::Result<std::shared_ptr<ExplicitTransaction>> session::BeginTransaction(
    const base::Context& ctx, const std::vector<TransactionConfigurer>& configurers) {
  KIV_ASSIGN_OR_RETURN(TransactionConfig config, start(ctx, Entry::kBegin, configurers));
  auto got = getConnection(ctx, defaultMode_, driverConfig_->ConnectionLivenessCheckTimeout);
  if (!got.ok()) return errorutil::WrapError(got.error());
  std::shared_ptr<internal::db::Connection> conn = std::move(*got);
  if (!driverConfig_->TelemetryDisabled)
    conn->Telemetry(telemetry::API::UnmanagedTransaction, nullptr);
  auto bookmarks = bookmarks_.GetBookmarks(ctx);
  if (!bookmarks.ok()) {
    pool_->Return(ctx, conn);
    return errorutil::WrapError(bookmarks.error());
  }
  auto txh = conn->TxBegin(
      ctx, txConfig(defaultMode_, std::vector<std::string>(*bookmarks), config), true);
  if (!txh.ok()) {
    pool_->Return(ctx, conn);
    return errorutil::WrapError(txh.error());
  }
  std::weak_ptr<session> self = weak_from_this();
  // The first run clears tx.conn, so later calls return at once. Bookmarks are read before the
  // connection goes back, and the bookmark error is combined with the transaction's own.
  auto on_closed = [self, ctx, pool = pool_, sent = *bookmarks](explicitTransaction& tx) {
    if (!tx.conn) return;
    std::shared_ptr<session> s = self.lock();
    base::Error bookmark_err = s ? s->retrieveBookmarks(ctx, tx.conn.get(), sent) : base::Error();
    tx.txState->detachResults(ctx);
    pool->Return(ctx, tx.conn);
    tx.txState->err = errorutil::CombineAllErrors({tx.txState->err, bookmark_err});
    tx.conn = nullptr;
    if (s && s->explicitTx_.get() == &tx) s->explicitTx_ = nullptr;
  };
  auto tx = std::make_shared<explicitTransaction>(conn, fetchSize_, *txh, std::move(on_closed));
  std::weak_ptr<explicitTransaction> weak_tx = tx;
  // Any result error closes the transaction. The weak pointer keeps the handler, which the
  // transaction owns, from keeping the transaction alive.
  tx->txState->resultErrorHandlers.push_back([weak_tx](const base::Error&) {
    if (std::shared_ptr<explicitTransaction> t = weak_tx.lock()) t->onClosed(*t);
  });
  explicitTx_ = tx;
  return std::shared_ptr<ExplicitTransaction>(tx);
}

// The held result's hook may not have run yet, so the bookmark is read straight from its
// connection; an empty bookmark is ignored.
std::vector<std::string> session::LastBookmarks() {
  if (autocommitTx_ && autocommitTx_->conn) {
    std::string bookmark = autocommitTx_->conn->Bookmark();
    if (!bookmark.empty()) bookmarks_.ReplaceSessionBookmarks(bookmark);
  }
  return bookmarks_.CurrentBookmarks();
}

// A second call returns no error. An explicit transaction is rolled back only while it still holds
// its connection, and that rollback's error is the one returned.
base::Error session::Close(const base::Context& ctx) {
  if (closed_) return base::Error();
  base::Error err;
  if (std::shared_ptr<explicitTransaction> tx = explicitTx_; tx && tx->conn)
    err = tx->Rollback(ctx);
  if (std::shared_ptr<autocommitTransaction> held = autocommitTx_) held->discard(ctx);
  // Both clean-ups finish before Close returns; they run one after the other on the caller's
  // thread rather than on two threads of their own.
  pool_->CleanUp(ctx);
  router_->CleanUp();
  // Set only after the clean-ups, so start refuses later calls.
  closed_ = true;
  log_->Debugf(kLogName, logId_, "Closed");
  return err;
}

// Borrows a reader of databaseName_ with no deadline and idleness 0. The router's readers are
// refreshed once, then re-read on each pass of the pool.
base::Result<std::shared_ptr<internal::db::Connection>> session::borrowReader(
    const base::Context& ctx) {
  auto servers = getOrUpdateServers(ctx, internal::db::ReadMode, false, nullptr);
  if (!servers.ok()) return errorutil::WrapError(servers.error());
  const bool wait = driverConfig_->ConnectionAcquisitionTimeout != std::chrono::nanoseconds(0);
  // The readers are asked again on every pass; the latest list stays here while the pool reads it.
  std::vector<std::string> readers;
  base::DeferredDeadline unbounded(ctx, std::nullopt);
  auto conn = pool_->Borrow(
      unbounded,
      [&readers, &router = *router_, &database = databaseName_]()
          -> const std::vector<std::string>* { return &(readers = router.Readers(database)); },
      wait, boltLogger_, std::chrono::nanoseconds(0), auth_);
  if (!conn.ok()) return errorutil::WrapError(conn.error());
  return *conn;
}

base::Result<ServerInfo> session::GetServerInfo(const base::Context& ctx) {
  // The home database is resolved first, so the reader belongs to the session's actual database.
  if (base::Error err = resolveHomeDatabase(ctx)) return errorutil::WrapError(err);
  KIV_ASSIGN_OR_RETURN(std::shared_ptr<internal::db::Connection> conn, borrowReader(ctx));
  ServerInfo info(conn->ServerName(), conn->ServerVersion(), conn->Version());
  pool_->Return(ctx, conn);
  return info;
}

base::Error session::VerifyAuthentication(const base::Context& ctx) {
  // Borrowing is the whole check: a failure comes back wrapped, and a success returns the
  // connection at once.
  KIV_ASSIGN_OR_RETURN(std::shared_ptr<internal::db::Connection> conn, borrowReader(ctx));
  pool_->Return(ctx, conn);
  return base::Error();
}

}  // namespace orvane
