// Router: the routing tables of a routing driver, one per database, each valid for the time to live
// the cluster gave it. Sessions ask for the readers or writers of a database; a missing or expired
// table is fetched through a pooled connection to a router (the known routers of the stale table,
// then the initial router, then the custom resolver's routers), with one fetch per database at a
// time while other callers of that database wait. A table without readers (writers) is fetched
// again after a pause, 100 times at most. The pool removes failing servers through the Invalidate
// operations.
//
// Lists handed out are copies; invalidations change only the stored tables.
//
// Thread safety: every operation may be called from any thread at any time. One lock guards the
// tables; it is never held while a table is fetched, while a caller waits or pauses, or while the
// pool is called.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "libs/base/context.h"
#include "libs/base/result.h"
#include "orvane/internal/db/pool.h"
#include "orvane/internal/db/records.h"
#include "orvane/internal/db/router.h"
#include "orvane/log/log.h"

namespace orvane::router {

// Fetch attempts while a table lacks readers or writers, and the pause between them.
inline constexpr int missingReaderRetries = 100;
inline constexpr int missingWriterRetries = 100;
inline constexpr std::chrono::milliseconds kMissingServerPause{100};

// The router's clock and pause; tests replace both.
struct Hooks {
  std::function<std::chrono::system_clock::time_point()> Now;  // null: the system clock
  std::function<void(std::chrono::nanoseconds)> Sleep;         // null: the thread sleeps
};

class Router final : public internal::db::SessionRouter {
 public:
  // `get_routers` may be null. Logs "Created {context: %v}".
  Router(std::string root_router, internal::db::RoutersResolver get_routers,
         internal::db::RoutingContext routing_context,
         std::shared_ptr<internal::db::SessionPool> pool, std::chrono::nanoseconds idleness,
         std::shared_ptr<log::Logger> logger, std::string log_id, Hooks hooks = {});

  void CleanUp() override;
  base::Result<std::string> GetNameOfDefaultDatabase(
      const base::Context& ctx, const std::vector<std::string>& bookmarks,
      const std::string& impersonated_user, const internal::db::ReAuthToken& auth,
      std::shared_ptr<log::BoltLogger> bolt_logger) override;
  base::Result<std::vector<std::string>> GetOrUpdateReaders(
      const base::Context& ctx, internal::db::BookmarksSupplier bookmarks,
      const internal::db::DatabaseSelection& database, const internal::db::ReAuthToken& auth,
      std::shared_ptr<log::BoltLogger> bolt_logger,
      internal::db::DatabaseNameCallback on_database) override;
  base::Result<std::vector<std::string>> GetOrUpdateWriters(
      const base::Context& ctx, internal::db::BookmarksSupplier bookmarks,
      const internal::db::DatabaseSelection& database, const internal::db::ReAuthToken& auth,
      std::shared_ptr<log::BoltLogger> bolt_logger,
      internal::db::DatabaseNameCallback on_database) override;
  void Invalidate(const std::string& database) override;
  void InvalidateReader(const std::string& database, const std::string& server) override;
  void InvalidateServer(const std::string& server) override;
  void InvalidateWriter(const std::string& database, const std::string& server) override;
  std::vector<std::string> Readers(const std::string& database) override;
  std::vector<std::string> Writers(const std::string& database) override;

  const internal::db::RoutingContext& Context() const { return routing_context_; }

 private:
  struct DatabaseRouter {
    int64_t due_unix = 0;  // the table is valid while the Unix second is below this
    internal::db::RoutingTable table;
  };
  enum class Role { kReaders, kWriters };

  base::Result<std::vector<std::string>> GetOrUpdateServers(
      Role role, const base::Context& ctx, const internal::db::BookmarksSupplier& bookmarks,
      const internal::db::DatabaseSelection& database, const internal::db::ReAuthToken& auth,
      const std::shared_ptr<log::BoltLogger>& bolt_logger,
      const internal::db::DatabaseNameCallback& on_database);
  base::Result<internal::db::RoutingTable> GetOrUpdateTable(
      const base::Context& ctx, const internal::db::BookmarksSupplier& bookmarks,
      const internal::db::DatabaseSelection& database, const internal::db::ReAuthToken& auth,
      const std::shared_ptr<log::BoltLogger>& bolt_logger,
      const internal::db::DatabaseNameCallback& on_database);
  base::Result<internal::db::RoutingTable> UpdateTable(
      const base::Context& ctx, const internal::db::BookmarksSupplier& bookmarks,
      const std::string& database, const internal::db::ReAuthToken& auth,
      const std::shared_ptr<log::BoltLogger>& bolt_logger,
      const std::optional<std::vector<std::string>>& known_routers);
  // Asks the known routers (when there are some), then the initial router, then the resolver's.
  base::Result<internal::db::RoutingTable> ReadTable(
      const base::Context& ctx, const std::optional<std::vector<std::string>>& known_routers,
      const std::vector<std::string>& bookmarks, const std::string& database,
      const std::string& impersonated_user, const internal::db::ReAuthToken& auth,
      const std::shared_ptr<log::BoltLogger>& bolt_logger);
  // Asks each of `routers` in order.
  base::Result<internal::db::RoutingTable> ReadTableFrom(
      const base::Context& ctx, const std::vector<std::string>& routers,
      const std::vector<std::string>& bookmarks, const std::string& database,
      const std::string& impersonated_user, const internal::db::ReAuthToken& auth,
      const std::shared_ptr<log::BoltLogger>& bolt_logger);
  void StoreRoutingTable(const std::string& database, internal::db::RoutingTable table);
  const DatabaseRouter* GetTableLocked(const std::string& database, int64_t now_unix) const;
  int64_t NowUnix() const;

  const std::string root_router_;
  const internal::db::RoutersResolver get_routers_;
  const internal::db::RoutingContext routing_context_;
  const std::shared_ptr<internal::db::SessionPool> pool_;
  const std::chrono::nanoseconds idleness_;
  const std::shared_ptr<log::Logger> log_;
  const std::string log_id_;
  const Hooks hooks_;

  std::mutex mu_;
  std::map<std::string, DatabaseRouter> db_routers_;  // guarded by mu_
  // A key is present while one caller fetches that database's table; the values wake its waiters.
  std::map<std::string, std::vector<base::CancelFunc>> updating_;  // guarded by mu_
};

}  // namespace orvane::router
