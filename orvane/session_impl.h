// The session and its transactions: session (the Session the driver hands out), the explicit,
// managed and auto-commit transactions it runs, and how it acquires connections (database
// selection, home-database resolution and pinning, the acquisition time-out) and records
// bookmarks.
//
// Every connection a transaction used goes back to the pool once the transaction ends; before it
// does, the transaction's results take what is left of their streams into memory, so that no
// result reads a connection another borrower holds.
//
// Included by the session's own sources and its tests only; callers use session.h.
//
// Thread safety: a session and everything it made are used by one caller at a time.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvane/internal/db/connection.h"
#include "orvane/internal/retry/state.h"
#include "orvane/internal/telemetry/telemetry.h"
#include "orvane/result.h"
#include "orvane/session.h"
#include "orvane/session_bookmarks.h"
#include "orvane/transaction_state.h"

namespace orvane {

class session;

// "cannot use this transaction, because it has been committed or rolled back either because of an
// error or explicit termination".
base::Error TransactionFinishedError();

class explicitTransaction final : public ExplicitTransaction,
                                  public std::enable_shared_from_this<explicitTransaction> {
 public:
  using OnClosed = std::function<void(explicitTransaction& tx)>;
  explicitTransaction(std::shared_ptr<internal::db::Connection> conn, int fetch_size,
                      internal::db::TxHandle txh, OnClosed on_closed)
      : conn(std::move(conn)),
        fetchSize(fetch_size),
        txHandle(txh),
        txState(std::make_shared<transactionState>()),
        onClosed(std::move(on_closed)) {}
  // A transaction dropped while active gives its connection back (the pool's reset ends it on the
  // server); its results stop where they are.
  ~explicitTransaction() override;

  base::Error Close(const base::Context& ctx) override;
  base::Error Commit(const base::Context& ctx) override;
  base::Error Rollback(const base::Context& ctx) override;
  base::Result<std::shared_ptr<Result>> Run(const base::Context& ctx, const std::string& cypher,
                                            const dbtype::Map& params) override;

  std::shared_ptr<internal::db::Connection> conn;  // null once finished
  int fetchSize;
  internal::db::TxHandle txHandle;
  std::shared_ptr<transactionState> txState;
  // Records the bookmark, gives the connection back and frees the session; acts only while the
  // transaction holds its connection.
  OnClosed onClosed;
};

// Lives on the stack of one attempt of a managed transaction call, which holds the connection and
// the state meanwhile.
class managedTransaction final : public ManagedTransaction {
 public:
  managedTransaction(const std::shared_ptr<internal::db::Connection>& conn, int fetch_size,
                     internal::db::TxHandle txh, const std::shared_ptr<transactionState>& tx_state)
      : conn(conn), fetchSize(fetch_size), txHandle(txh), txState(tx_state) {}

  base::Result<std::shared_ptr<Result>> Run(const base::Context& ctx, const std::string& cypher,
                                            const dbtype::Map& params) override;
  // The transaction's last query, with the commit sent behind it, read to its end
  // (RunThenCommit of session.h).
  base::Result<EagerResult> RunThenCommit(const base::Context& ctx, const std::string& cypher,
                                          const dbtype::Map& params);

  const std::shared_ptr<internal::db::Connection>& conn;
  int fetchSize;
  internal::db::TxHandle txHandle;
  const std::shared_ptr<transactionState>& txState;
  // The commit has been handed to the socket with the last query; the attempt only reads its
  // reply, and a connection lost before that leaves the commit's outcome unknown.
  bool commitSent = false;
};

struct autocommitTransaction {
  std::shared_ptr<internal::db::Connection> conn;
  std::shared_ptr<result> res;
  bool closed = false;
  std::function<void()> onClosed;  // gives the connection back and frees the session

  // Buffers what is left of the result, then onClosed; once.
  void done(const base::Context& ctx);
  // Discards what is left of the result, then onClosed; once.
  void discard(const base::Context& ctx);
};

class session final : public Session, public std::enable_shared_from_this<session> {
 public:
  // Takes what it keeps of `auth` and `config`.
  session(const base::Context& ctx, const std::shared_ptr<const SessionShared>& shared,
          std::optional<internal::db::ReAuthToken>&& auth, SessionConfig&& config);
  // A session dropped without Close gives a held auto-commit connection back; the result stops
  // where it is.
  ~session() override;

  base::Result<std::shared_ptr<ExplicitTransaction>> BeginTransaction(
      const base::Context& ctx, const std::vector<TransactionConfigurer>& configurers) override;
  base::Error Close(const base::Context& ctx) override;
  base::Result<std::any> ExecuteRead(
      const base::Context& ctx, const ManagedTransactionWork& work,
      const std::vector<TransactionConfigurer>& configurers) override;
  base::Result<std::any> ExecuteWrite(
      const base::Context& ctx, const ManagedTransactionWork& work,
      const std::vector<TransactionConfigurer>& configurers) override;
  std::vector<std::string> LastBookmarks() override;
  base::Result<std::shared_ptr<Result>> Run(
      const base::Context& ctx, const std::string& cypher, const dbtype::Map& params,
      const std::vector<TransactionConfigurer>& configurers) override;
  base::Result<std::any> ExecuteQueryRead(
      const base::Context& ctx, const ManagedTransactionWork& work,
      const std::vector<TransactionConfigurer>& configurers) override;
  base::Result<std::any> ExecuteQueryWrite(
      const base::Context& ctx, const ManagedTransactionWork& work,
      const std::vector<TransactionConfigurer>& configurers) override;
  base::Result<ServerInfo> GetServerInfo(const base::Context& ctx) override;
  base::Error VerifyAuthentication(const base::Context& ctx) override;

  const std::string& logId() const { return logId_; }

  // The retry loop's wait and clock: racing::Sleep and the steady clock while they are empty (a
  // test may set them).
  retry::SleepFunc sleep;
  retry::NowFunc now;

 private:
  enum class Entry { kRun, kBegin, kManaged };

  // The checks every transaction-starting operation begins with, and its TransactionConfig.
  base::Result<TransactionConfig> start(const base::Context& ctx, Entry entry,
                                        const std::vector<TransactionConfigurer>& configurers);
  internal::db::TxConfig txConfig(internal::db::AccessMode mode,
                                  std::vector<std::string>&& bookmarks,
                                  const TransactionConfig& config) const;

  // `clock_reading`: a reading of the steady clock taken a moment before, if the caller has one.
  base::Result<std::shared_ptr<internal::db::Connection>> getConnection(
      const base::Context& ctx, internal::db::AccessMode mode, std::chrono::nanoseconds idleness,
      std::optional<base::Clock::time_point> clock_reading = std::nullopt);
  // The candidate servers, and whether they came from the cached home-database guess.
  base::Result<std::pair<std::vector<std::string>, bool>> getServerList(
      const base::Context& ctx, internal::db::AccessMode mode);
  base::Result<std::vector<std::string>> getOrUpdateServers(
      const base::Context& ctx, internal::db::AccessMode mode, bool guess,
      internal::db::DatabaseNameCallback callback);
  base::Result<std::shared_ptr<internal::db::Connection>> borrowConnection(
      base::DeferredDeadline& ctx, const std::vector<std::string>& servers,
      std::chrono::nanoseconds idleness);
  base::Error resolveHomeDatabase(const base::Context& ctx);
  void pinHomeDatabase(const base::Context& ctx, const std::string& database);
  base::Error retrieveBookmarks(const base::Context& ctx, internal::db::Connection* conn,
                                const std::vector<std::string>& sent);
  internal::db::BookmarksSupplier bookmarkSupplier();
  // Step 2 and 3 of the server-information call: a valid table and a reader connection.
  base::Result<std::shared_ptr<internal::db::Connection>> borrowReader(const base::Context& ctx);

  base::Result<std::any> runRetriable(const base::Context& ctx, internal::db::AccessMode mode,
                                      const ManagedTransactionWork& work, bool begin_waits,
                                      telemetry::API api,
                                      const std::vector<TransactionConfigurer>& configurers);
  // One attempt: whether it succeeded, and the work function's value.
  // `clock_reading`: as for getConnection.
  std::pair<bool, std::any> executeTransactionFunction(
      const base::Context& ctx, internal::db::AccessMode mode, const TransactionConfig& config,
      retry::State& state, const ManagedTransactionWork& work, bool begin_waits,
      telemetry::API api, std::optional<base::Clock::time_point> clock_reading);

  void logError(const base::Error& err);

  // The driver's parts, held through one shared count; the references below point into it.
  const std::shared_ptr<const SessionShared> shared_;
  const std::shared_ptr<const config::Config>& driverConfig_;
  const internal::db::AccessMode defaultMode_;
  SessionBookmarks bookmarks_;
  bool resolveHomeDb_;
  std::string homeDbGuess_;
  const std::shared_ptr<internal::db::SessionPool>& pool_;
  const std::shared_ptr<internal::db::SessionRouter>& router_;
  const std::shared_ptr<homedb::Cache>& cache_;
  std::shared_ptr<explicitTransaction> explicitTx_;
  std::shared_ptr<autocommitTransaction> autocommitTx_;
  const std::string logId_;
  const std::shared_ptr<log::Logger>& log_;
  const std::chrono::nanoseconds throttleTime_{std::chrono::seconds(1)};
  const int fetchSize_;
  // What the session keeps of its configuration; databaseName_ is the home database once found.
  std::string databaseName_;
  const std::string impersonatedUser_;
  const std::shared_ptr<log::BoltLogger> boltLogger_;
  const internal::db::NotificationConfig notificationConfig_;
  // The session's own credentials, when it has them; auth_ refers to these or to the driver's.
  const std::optional<internal::db::ReAuthToken> ownAuth_;
  const internal::db::ReAuthToken& auth_;
  bool closed_ = false;
  // The server acknowledged the telemetry of the current managed call (set by the connection).
  bool telemetrySent_ = false;
  // What the current attempt of a managed transaction shares with its results. A session runs
  // one attempt at a time, so every attempt starts this afresh rather than allocating its own;
  // results reach it through a pointer that shares the session's ownership.
  transactionState managedTxState_;
};

}  // namespace orvane
