// SessionRouter: where the servers of a database come from, as sessions and the pool see it; and
// NewRouter, the constructor of the routing-table router the driver calls for routing URIs.
//
// The routing-table router lives in orvane/internal/router, which defines NewRouter; the driver's
// fixed-address router for the other URIs lives beside the driver. Construction never fails and
// fetches nothing; tables are fetched on demand.
//
// Thread safety: a router is shared by the driver, every session and the pool; every operation may
// be called from any thread at any time. Callbacks run on the caller's thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "libs/base/context.h"
#include "libs/base/result.h"
#include "orvane/internal/db/connection.h"
#include "orvane/internal/db/pool.h"
#include "orvane/internal/db/records.h"
#include "orvane/log/log.h"

namespace orvane::internal::db {

// The bookmarks a routing request must observe (a session's bookmark reading).
using BookmarksSupplier =
    std::function<base::Result<std::vector<std::string>>(const base::Context& ctx)>;
// Told the name of the database a fetched table belongs to.
using DatabaseNameCallback = std::function<void(const std::string& database)>;
// The addresses ("host:port") of the routers to try first.
using RoutersResolver = std::function<std::vector<std::string>()>;

class SessionRouter {
 public:
  virtual ~SessionRouter() = default;

  // Drops the tables whose time to live has passed.
  virtual void CleanUp() = 0;
  // The name of the user's home database as the routing servers report it (the fixed-address
  // router answers with the empty name).
  virtual base::Result<std::string> GetNameOfDefaultDatabase(
      const base::Context& ctx, const std::vector<std::string>& bookmarks,
      const std::string& impersonated_user, const ReAuthToken& auth,
      std::shared_ptr<log::BoltLogger> bolt_logger) = 0;
  // The readers (writers) of a valid table for `database`, fetched first when needed. For a guessed
  // home database the table of the home database is fetched and `on_database` (may be null) is
  // told its name; a still valid table is returned without calling it.
  virtual base::Result<std::vector<std::string>> GetOrUpdateReaders(
      const base::Context& ctx, BookmarksSupplier bookmarks, const DatabaseSelection& database,
      const ReAuthToken& auth, std::shared_ptr<log::BoltLogger> bolt_logger,
      DatabaseNameCallback on_database) = 0;
  virtual base::Result<std::vector<std::string>> GetOrUpdateWriters(
      const base::Context& ctx, BookmarksSupplier bookmarks, const DatabaseSelection& database,
      const ReAuthToken& auth, std::shared_ptr<log::BoltLogger> bolt_logger,
      DatabaseNameCallback on_database) = 0;
  // The servers of every database, for a router whose answer never changes (the fixed-address
  // router's one address), else null. The list lives as long as the router: a session lends it
  // to a borrow in place of asking GetOrUpdateReaders or GetOrUpdateWriters for a copy of it.
  virtual const std::vector<std::string>* FixedServers() const { return nullptr; }
  // Forget a table, or a server in one or every table. Called by the pool, never by sessions.
  virtual void Invalidate(const std::string& database) = 0;
  virtual void InvalidateReader(const std::string& database, const std::string& server) = 0;
  virtual void InvalidateServer(const std::string& server) = 0;
  virtual void InvalidateWriter(const std::string& database, const std::string& server) = 0;
  // The readers (writers) of the valid table stored for `database`, else none; never fetches.
  virtual std::vector<std::string> Readers(const std::string& database) = 0;
  virtual std::vector<std::string> Writers(const std::string& database) = 0;
};

// Defined by orvane/internal/router. `address` is the initial router ("host:port"); `resolver` may
// be null; `idleness` is the liveness threshold for router connections. Logs
// "Created {context: %v}" (component "router").
std::shared_ptr<SessionRouter> NewRouter(std::string address, RoutersResolver resolver,
                                         RoutingContext routing_context,
                                         std::shared_ptr<SessionPool> pool,
                                         std::chrono::nanoseconds idleness,
                                         std::shared_ptr<log::Logger> logger, std::string log_id);

}  // namespace orvane::internal::db
