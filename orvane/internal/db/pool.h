// The connection pool as the rest of the client sees it: SessionPool, what sessions and the router
// borrow and return connections through; Pool, what the driver additionally holds (router, close);
// ConnectionErrorListener, what a connection tells the pool about its failures; ConnectFunc, how
// the pool opens a connection; and NewPool, the constructor the driver calls.
//
// The implementation lives in orvane/internal/pool, which defines NewPool. Construction never
// fails and opens no connection; connections are opened on demand by Borrow.
//
// Thread safety: a pool is shared by the driver, every session and the router; every operation may
// be called from any thread at any time. A borrowed connection belongs to its borrower until it is
// returned.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "libs/base/context.h"
#include "libs/base/error.h"
#include "libs/base/result.h"
#include "orvane/config/config.h"
#include "orvane/db/errors.h"
#include "orvane/internal/db/connection.h"
#include "orvane/internal/db/records.h"
#include "orvane/internal/homedb/cache.h"
#include "orvane/log/log.h"

namespace orvane::internal::db {

class SessionRouter;

// Called by a connection when a failure arrives, before the failure reaches its user. The listener
// outlives every connection it was given to.
class ConnectionErrorListener {
 public:
  virtual ~ConnectionErrorListener() = default;

  // A server failure. An error returned here is combined with the failure (this error first) and
  // recorded by the connection.
  virtual base::Error OnOrvaneError(const base::Context& ctx, Connection& conn,
                                    const std::shared_ptr<const orvane::db::OrvaneError>& err) = 0;
  // A read or write failure of the connection's socket.
  virtual void OnIoError(const base::Context& ctx, Connection& conn, const base::Error& err) = 0;
  // A failed dial or TLS handshake to `server_address`.
  virtual void OnDialError(const base::Context& ctx, const std::string& server_address,
                           const base::Error& err) = 0;
};

// Opens, secures and logs in one connection to `server_address` ("host:port", or a socket path).
using ConnectFunc = std::function<base::Result<std::shared_ptr<Connection>>(
    const base::Context& ctx, const std::string& server_address, const ReAuthToken& auth,
    ConnectionErrorListener* error_listener, std::shared_ptr<log::BoltLogger> bolt_logger)>;

// The candidate servers of one borrow, asked again on every pass over them. The list it points to
// must stay valid until the next call or the end of the borrow, so that a caller that has the
// list at hand lends it without a copy. (A pointer, not a reference: a function that returns a
// list by value does not convert to this type, where it would quietly bind a reference to a
// temporary.)
using ServersFunc = std::function<const std::vector<std::string>*()>;

class SessionPool {
 public:
  virtual ~SessionPool() = default;

  // A connection to one of the candidates, logged in with `auth`. Fails with PoolClosed on a closed
  // pool, PoolOutOfServers for no candidates, PoolTimeout when the context ends or a connection
  // attempt times out, an error fatal during discovery unchanged, PoolFull when every candidate is
  // at its limit and `wait` is false, else the last connection failure. An idle connection unused
  // for longer than `idleness` is reset before it is handed out. `ctx` bounds the whole borrow;
  // it is made only when a step must wait or talk to a server.
  virtual base::Result<std::shared_ptr<Connection>> Borrow(
      base::DeferredDeadline& ctx, ServersFunc servers, bool wait,
      std::shared_ptr<log::BoltLogger> bolt_logger, std::chrono::nanoseconds idleness,
      const ReAuthToken& auth) = 0;
  // Closes idle connections past their lifetime and forgets servers with nothing left.
  virtual void CleanUp(const base::Context& ctx) = 0;
  // Takes a borrowed connection back: resets it and keeps it idle, or closes it when it is broken
  // or too old.
  virtual void Return(const base::Context& ctx, std::shared_ptr<Connection> conn) = 0;
};

class Pool : public SessionPool {
 public:
  // The router the pool invalidates readers, writers and servers through. Kept weakly: the router
  // holds the pool.
  virtual void SetRouter(std::weak_ptr<SessionRouter> router) = 0;
  // Closes idle connections at once and busy ones when they come back; later borrows fail with
  // PoolClosed.
  virtual void Close(const base::Context& ctx) = 0;
};

// Defined by orvane/internal/pool. Logs "Created" (component "pool").
std::shared_ptr<Pool> NewPool(std::shared_ptr<const config::Config> config, ConnectFunc connect,
                              std::shared_ptr<log::Logger> logger, std::string log_id,
                              std::shared_ptr<homedb::Cache> cache);

}  // namespace orvane::internal::db
