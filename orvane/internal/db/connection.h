// Connection: the contract of one protocol connection to a database server, implemented once per
// protocol major version, and DatabaseSelector, the second contract of the connections that can
// name a database (found with Selector).
//
// How callers use a connection: one borrower at a time. The pool hands it out (SetBoltLogger,
// ForceReset after a long idle time, ReAuth), the borrower runs one auto-commit result or one
// transaction (Run, Keys, Next, Consume or Buffer; or TxBegin, RunTx, TxCommit or TxRollback),
// reads Bookmark and returns it; the pool then calls Reset and SetBoltLogger(nullptr) and closes
// it when it is broken or too old.
//
// While a connection is failed or broken, every operation that needs a particular state returns
// the recorded failure unchanged until a reset clears it. An operation in a state that does not
// allow it fails with "invalid state %d, expected: %+v"; a foreign transaction handle with
// "invalid transaction handle"; a handle that is no stream of this connection with
// "invalid stream handle". Server failures arrive as db::OrvaneError, transport failures as the
// connection-level kinds of orvane/internal/errorutil; callers pass every error through
// errorutil::WrapError before handing it on.
//
// Thread safety: none. A connection has one user at a time, the one the pool gave it to.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/base/context.h"
#include "libs/base/error.h"
#include "libs/base/result.h"
#include "orvane/auth/token_manager.h"
#include "orvane/db/record.h"
#include "orvane/db/summary.h"
#include "orvane/internal/auth/token.h"
#include "orvane/internal/db/records.h"
#include "orvane/internal/telemetry/telemetry.h"
#include "orvane/log/log.h"

namespace orvane::internal::db {

// Points in time of a connection (creation, last message), on the client's clock.
using TimePoint = base::Clock::time_point;

using RoutingContext = std::map<std::string, std::string>;
using PinHomeDatabaseCallback =
    std::function<void(const base::Context& ctx, const std::string& database)>;

class DatabaseSelector;

class Connection {
 public:
  virtual ~Connection() = default;

  // This connection as a DatabaseSelector, or null when it cannot name a database. The default
  // looks with a dynamic_cast; a class that is one answers at once.
  virtual DatabaseSelector* Selector();

  // When the connection object was made.
  virtual TimePoint Birthdate() const = 0;
  // The last bookmark the server sent; empty after Reset until a new one arrives.
  virtual std::string Bookmark() const = 0;
  // Reads the stream's remaining records into memory; they stay readable with Next. The stream's
  // failure is returned only when no buffered record remains.
  virtual base::Error Buffer(const base::Context& ctx, const StreamHandle& stream) = 0;
  // Says goodbye unless broken, then closes the socket.
  virtual void Close(const base::Context& ctx) = 0;
  // The connection id the server assigned.
  virtual std::string ConnId() const = 0;
  // Hello and log-in with the token of auth.Manager; called once by the connector after the
  // version handshake. On error the connection is unusable.
  virtual base::Error Connect(const base::Context& ctx, int minor, const ReAuthToken& auth,
                              const std::string& user_agent,
                              const std::optional<RoutingContext>& routing_context,
                              const NotificationConfig& notification_config) = 0;
  // Discards the remaining records; the summary or the failure that ended the stream.
  virtual base::Result<std::shared_ptr<const orvane::db::Summary>> Consume(
      const base::Context& ctx, const StreamHandle& stream) = 0;
  // Back to idle: waits for outstanding replies, sends a reset; a refused reset breaks the
  // connection. Nothing on a broken connection.
  virtual void ForceReset(const base::Context& ctx) = 0;
  // The token manager and token the connection is logged in with.
  virtual std::pair<std::shared_ptr<orvane::auth::TokenManager>, internal::auth::Token>
  GetCurrentAuth() const = 0;
  // Asks the server for the routing table of `database` (empty: the home database).
  virtual base::Result<RoutingTable> GetRoutingTable(const base::Context& ctx,
                                                     const RoutingContext& routing_context,
                                                     const std::vector<std::string>& bookmarks,
                                                     const std::string& database,
                                                     const std::string& impersonated_user) = 0;
  // A server failure is recorded and no reset has cleared it.
  virtual bool HasFailed() const = 0;
  // When the last message arrived (Birthdate before that).
  virtual TimePoint IdleDate() const = 0;
  // False once broken or closed.
  virtual bool IsAlive() const = 0;
  // The server announced server-side routing (never before version 5).
  virtual bool IsSsrEnabled() const = 0;
  // The stream's column names.
  virtual base::Result<std::vector<std::string>> Keys(const StreamHandle& stream) = 0;
  // The next record, or at the end the summary (again on every later call), or the failure.
  virtual NextResult Next(const base::Context& ctx, const StreamHandle& stream) = 0;
  // Next until the end: every record goes to the back of *records (by AppendRecord), and what
  // Next answers after the last one is returned. The default calls Next; a connection that
  // buffers records hands them over at once.
  virtual NextResult NextAll(const base::Context& ctx, const StreamHandle& stream,
                             std::vector<orvane::db::Record>* records) {
    for (;;) {
      NextResult n = Next(ctx, stream);
      if (!n.Record) return n;
      AppendRecord(*records, std::move(*n.Record));
    }
  }
  // Brings the log-in in line with the current token of auth.Manager.
  virtual base::Error ReAuth(const base::Context& ctx, const ReAuthToken& auth) = 0;
  // False when ReAuth(auth) would do nothing, as it knows without asking the token manager, so
  // that a borrower may skip it; true when that cannot be told at once.
  virtual bool ReAuthNeeded(const ReAuthToken& auth) const {
    (void)auth;
    return true;
  }
  // Readies a returned connection: ForceReset unless idle, then forgets transaction, bookmark,
  // selected database, recorded failure and streams.
  virtual void Reset(const base::Context& ctx) = 0;
  // Marks the log-in stale so that the next ReAuth logs in again.
  virtual void ResetAuth() = 0;
  // An auto-commit query; returns once the server accepted it (the keys are known).
  virtual base::Result<StreamHandle> Run(const base::Context& ctx, const Command& cmd,
                                         const TxConfig& tx_config) = 0;
  // A query in the open transaction `txh`.
  virtual base::Result<StreamHandle> RunTx(const base::Context& ctx, TxHandle txh,
                                           const Command& cmd) = 0;
  // The last query of transaction `txh`, which the caller reads to its end and then commits:
  // every record is asked for at once and, where the protocol allows, the commit is queued right
  // behind the query so that both leave in one write; TxCommit then only reads the commit's reply.
  // The server commits only when the query succeeded. *commit_sent tells whether the commit was
  // handed to the socket: from then on a lost connection leaves its outcome unknown. Without
  // pipelining this is RunTx with every record asked for, and TxCommit sends the commit.
  virtual base::Result<StreamHandle> RunTxThenCommit(const base::Context& ctx, TxHandle txh,
                                                     const Command& cmd, bool* commit_sent) {
    *commit_sent = false;
    return RunTx(ctx, txh, Command{cmd.Cypher, cmd.Params, -1});
  }
  // The address ("host:port") the connection was opened to.
  virtual std::string ServerName() const = 0;
  // The server's agent text.
  virtual std::string ServerVersion() const = 0;
  // Sets, or with null removes, the protocol message logger.
  virtual void SetBoltLogger(std::shared_ptr<log::BoltLogger> bolt_logger) = 0;
  // Called with the database a begin or run reply names (when not empty); versions before 5
  // never call it.
  virtual void SetPinHomeDatabaseCallback(PinHomeDatabaseCallback callback) = 0;
  // Queues a usage report naming `api`. Nothing when the server did not ask for reports. When
  // `acknowledged` is not null, *acknowledged becomes true if the server acknowledges the report
  // before the connection is next reset or closed; the caller keeps it valid until then. A plain
  // flag rather than a callback: nothing is built for a call when the server wants no reports.
  virtual void Telemetry(telemetry::API api, bool* acknowledged) = 0;
  // Opens an explicit transaction; with sync_messages the begin is sent and awaited at once.
  virtual base::Result<TxHandle> TxBegin(const base::Context& ctx, const TxConfig& tx_config,
                                         bool sync_messages) = 0;
  virtual base::Error TxCommit(const base::Context& ctx, TxHandle txh) = 0;
  virtual base::Error TxRollback(const base::Context& ctx, TxHandle txh) = 0;
  // The implementation's major version and the negotiated minor version.
  virtual orvane::db::ProtocolVersion Version() const = 0;
};

// Offered by the version 4, 5 and 6 connections.
class DatabaseSelector {
 public:
  virtual ~DatabaseSelector() = default;
  // The selected database; empty means the user's home database.
  virtual std::string Database() const = 0;
  // The database that later begin, run and routing requests name.
  virtual void SelectDatabase(const std::string& database) = 0;
};

inline DatabaseSelector* Connection::Selector() { return dynamic_cast<DatabaseSelector*>(this); }

}  // namespace orvane::internal::db
