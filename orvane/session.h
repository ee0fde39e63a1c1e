// Session: a short-lived context in which one caller runs a sequence of transactions against one
// database: auto-commit queries (Run), explicit transactions (BeginTransaction) and managed
// transactions that are run again after failures another attempt can cure (ExecuteRead,
// ExecuteWrite). SessionConfig is what a session is opened with; ErroredSession is the session a
// closed driver hands out, whose every operation fails with the error it holds.
//
// A session borrows a connection for one auto-commit result or one transaction at a time and gives
// it back afterwards. An unread auto-commit result is buffered in memory when the session moves on,
// so its records stay readable. Without a database name the session finds the user's home
// database (from the driver's cache when it can) and keeps it for the rest of its life.
//
// Only the driver makes sessions (Driver::NewSession); MakeSession is what it calls.
//
// Thread safety: a session, its transactions and its results are used by one caller at a time.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libs/base/context.h"
#include "libs/base/error.h"
#include "libs/base/result.h"
#include "orvane/auth/auth.h"
#include "orvane/bookmark_manager.h"
#include "orvane/config/config.h"
#include "orvane/dbtype/value.h"
#include "orvane/internal/db/pool.h"
#include "orvane/internal/db/records.h"
#include "orvane/internal/db/router.h"
#include "orvane/internal/homedb/cache.h"
#include "orvane/log/log.h"
#include "orvane/notifications/notifications.h"
#include "orvane/result.h"
#include "orvane/result_summary.h"
#include "orvane/result_transformer.h"

namespace orvane {

using AccessMode = int;
inline constexpr AccessMode AccessModeWrite = 0;
inline constexpr AccessMode AccessModeRead = 1;

// Records per pull batch: the driver's setting, or all at once.
inline constexpr int FetchDefault = 0;
inline constexpr int FetchAll = -1;

// The zero value of every field is its default.
struct SessionConfig {
  orvane::AccessMode AccessMode = AccessModeWrite;
  std::vector<std::string> Bookmarks{};  // empty texts are dropped
  std::string DatabaseName{};            // empty: the user's home database
  int FetchSize = FetchDefault;
  std::shared_ptr<log::BoltLogger> BoltLogger{};
  std::string ImpersonatedUser{};
  std::shared_ptr<orvane::BookmarkManager> BookmarkManager{};
  notifications::NotificationMinimumSeverityLevel NotificationsMinSeverity{};
  notifications::NotificationDisabledCategories NotificationsDisabledCategories{};
  notifications::NotificationDisabledClassifications NotificationsDisabledClassifications{};
  // This session's own credentials instead of the driver's token manager.
  std::optional<auth::Token> Auth{};
};

// The settings of one transaction. A Timeout of DefaultTxConfigTimeout leaves the server's
// default; 0 and positive values are sent; other negative values are refused.
struct TransactionConfig {
  std::chrono::nanoseconds Timeout = internal::db::DefaultTxConfigTimeout;
  dbtype::Map Metadata;  // empty: none
};

// Changes one TransactionConfig; configurers are applied in order to a fresh record.
using TransactionConfigurer = std::function<void(TransactionConfig&)>;

// A transaction run by the caller: queries, then Commit or Rollback. A failed query or result
// ends the transaction at once.
class ExplicitTransaction {
 public:
  virtual ~ExplicitTransaction() = default;
  // Rolls back while the transaction is still active; else nothing.
  virtual base::Error Close(const base::Context& ctx) = 0;
  virtual base::Error Commit(const base::Context& ctx) = 0;
  virtual base::Error Rollback(const base::Context& ctx) = 0;
  virtual base::Result<std::shared_ptr<Result>> Run(const base::Context& ctx,
                                                    const std::string& cypher,
                                                    const dbtype::Map& params) = 0;
};

// The transaction a work function of a managed call runs its queries in; the call commits it.
class ManagedTransaction {
 public:
  virtual ~ManagedTransaction() = default;
  virtual base::Result<std::shared_ptr<Result>> Run(const base::Context& ctx,
                                                    const std::string& cypher,
                                                    const dbtype::Map& params) = 0;
};

// For the one-call query that keeps every record: runs the transaction's one query asking for
// every record, with the commit sent right behind it, so that query and commit cost one exchange
// with the server, and reads the result to its end: its column names, records and summary. The
// server commits only when the query succeeds; the managed call reads the commit's reply after the
// work. Nothing else may run in the transaction afterwards. In a transaction of another kind this
// is tx.Run, read to its end.
base::Result<EagerResult> RunThenCommit(ManagedTransaction& tx, const base::Context& ctx,
                                        const std::string& cypher, const dbtype::Map& params);

// The caller's work in a managed transaction; it may run once per attempt. Its value is handed
// back by the call that ran it.
using ManagedTransactionWork = std::function<base::Result<std::any>(ManagedTransaction& tx)>;

class Session {
 public:
  virtual ~Session() = default;

  virtual base::Result<std::shared_ptr<ExplicitTransaction>> BeginTransaction(
      const base::Context& ctx, const std::vector<TransactionConfigurer>& configurers = {}) = 0;
  // Rolls back an open transaction (its error is returned), discards a held result and frees the
  // session; a second Close does nothing.
  virtual base::Error Close(const base::Context& ctx) = 0;
  // The work function in a managed read (write) transaction, retried on failures that another
  // attempt may cure, within the driver's maximum retry time.
  virtual base::Result<std::any> ExecuteRead(
      const base::Context& ctx, const ManagedTransactionWork& work,
      const std::vector<TransactionConfigurer>& configurers = {}) = 0;
  virtual base::Result<std::any> ExecuteWrite(
      const base::Context& ctx, const ManagedTransactionWork& work,
      const std::vector<TransactionConfigurer>& configurers = {}) = 0;
  // The session's own bookmarks.
  virtual std::vector<std::string> LastBookmarks() = 0;
  // An auto-commit query in the session's access mode.
  virtual base::Result<std::shared_ptr<Result>> Run(
      const base::Context& ctx, const std::string& cypher, const dbtype::Map& params = {},
      const std::vector<TransactionConfigurer>& configurers = {}) = 0;

  // For the one-call query: managed transactions whose begin goes out with the first query.
  virtual base::Result<std::any> ExecuteQueryRead(
      const base::Context& ctx, const ManagedTransactionWork& work,
      const std::vector<TransactionConfigurer>& configurers) = 0;
  virtual base::Result<std::any> ExecuteQueryWrite(
      const base::Context& ctx, const ManagedTransactionWork& work,
      const std::vector<TransactionConfigurer>& configurers) = 0;
  // For the driver: the address, agent and protocol version of a reader of the session's database.
  virtual base::Result<ServerInfo> GetServerInfo(const base::Context& ctx) = 0;
  // For the driver: borrows a reader connection (logging it in again when the session was opened
  // for an authentication check) and gives it back.
  virtual base::Error VerifyAuthentication(const base::Context& ctx) = 0;
};

class ErroredSession final : public Session {
 public:
  explicit ErroredSession(base::Error err) : err_(std::move(err)) {}

  base::Result<std::shared_ptr<ExplicitTransaction>> BeginTransaction(
      const base::Context&, const std::vector<TransactionConfigurer>&) override {
    return err_;
  }
  base::Error Close(const base::Context&) override { return err_; }
  base::Result<std::any> ExecuteRead(const base::Context&, const ManagedTransactionWork&,
                                     const std::vector<TransactionConfigurer>&) override {
    return err_;
  }
  base::Result<std::any> ExecuteWrite(const base::Context&, const ManagedTransactionWork&,
                                      const std::vector<TransactionConfigurer>&) override {
    return err_;
  }
  std::vector<std::string> LastBookmarks() override { return {}; }
  base::Result<std::shared_ptr<Result>> Run(const base::Context&, const std::string&,
                                            const dbtype::Map&,
                                            const std::vector<TransactionConfigurer>&) override {
    return err_;
  }
  base::Result<std::any> ExecuteQueryRead(const base::Context&, const ManagedTransactionWork&,
                                          const std::vector<TransactionConfigurer>&) override {
    return err_;
  }
  base::Result<std::any> ExecuteQueryWrite(const base::Context&, const ManagedTransactionWork&,
                                           const std::vector<TransactionConfigurer>&) override {
    return err_;
  }
  base::Result<ServerInfo> GetServerInfo(const base::Context&) override { return err_; }
  base::Error VerifyAuthentication(const base::Context&) override { return err_; }

 private:
  const base::Error err_;
};

// What every session of one driver shares: the driver's configuration, router, pool,
// home-database cache (may be null), logger (null: none) and credentials. The driver makes it
// once, so that a session holds one shared count for all of them rather than one for each. It
// starts a cache line of its own: the sessions of every thread change that count, which sits just
// before it, while they read these fields.
struct alignas(64) SessionShared {
  std::shared_ptr<const config::Config> Config;
  std::shared_ptr<internal::db::SessionRouter> Router;
  std::shared_ptr<internal::db::SessionPool> Pool;
  std::shared_ptr<homedb::Cache> Cache;
  std::shared_ptr<log::Logger> Log;
  internal::db::ReAuthToken Auth;
};

// A new session over what the driver's sessions share; with `auth`, under these credentials
// instead of the driver's.
std::shared_ptr<Session> MakeSession(const base::Context& ctx,
                                     const std::shared_ptr<const SessionShared>& shared,
                                     std::optional<internal::db::ReAuthToken>&& auth,
                                     SessionConfig&& config);

}  // namespace orvane
