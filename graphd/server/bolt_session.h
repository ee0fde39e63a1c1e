// BoltSession: one Bolt connection of graphd, from the handshake to the close.
//
// The session reads requests in order and answers each in order (requests read together are
// answered together, in one write). It follows Bolt's state machine:
// HELLO (with the credentials on 5.0 and before, else followed by LOGON), then READY; BEGIN opens
// an explicit transaction whose RUNs get query ids; RUN in READY is auto-committed once its result
// is consumed. Statement execution happens on the first PULL or DISCARD, so execution errors
// arrive there. A transaction read whole (BEGIN, RUN, PULL and COMMIT together, as a client's
// one-call query sends them) runs its statement and its commit as one job of the database's
// writer queue (Transaction::RunThenCommit), with the replies it would get one by one. After a
// FAILURE every request but RESET and GOODBYE is IGNORED until RESET. A
// refused login is answered and the connection closed. When the connection ends for any reason,
// an open transaction is rolled back and its locks released. Versions before 5: see
// legacy_protocol.h.
//
// Limits (SessionOptions): the handshake must complete within handshake_timeout and the login
// within auth_timeout of the connection's start; before the login only messages of up to
// max_unauthenticated_message_bytes are read. A message, once begun, must arrive whole within
// read_timeout, and replies must leave within write_timeout. A connection with nothing to do is
// closed after idle_timeout. A transaction lasts at most its tx_timeout (BEGIN's or RUN's, else
// transaction_timeout): an idle one is rolled back then, and the connection's next request is
// answered with a TransactionTimedOut FAILURE; a running statement is stopped. An auto-commit
// result left partly read while it is still being made (it holds its database's shared lock)
// ends the same way. A message over the
// limit is answered with a FAILURE and the connection closed. While a statement runs, the
// HangupWatcher (when given) stops it if the client goes away.
//
// Thread safety: Serve runs on the connection's own thread; Stop may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "graphd/engine.h"
#include "graphd/server/auth.h"
#include "graphd/server/chunking.h"
#include "graphd/server/handshake.h"
#include "graphd/server/hangup_watcher.h"
#include "graphd/server/socket.h"
#include "libs/base/context.h"
#include "libs/logger/logger.h"
#include "orvane/internal/bolt/server/requests.h"

namespace graphd::server {

struct SessionOptions {
  using Duration = std::chrono::steady_clock::duration;

  BoltVersion max_version{6, 0};
  std::string server_agent = "Orvane/5.26.0";
  std::string advertised_address = "localhost:7687";
  std::string default_database = "system";
  int64_t routing_ttl_seconds = 300;
  size_t max_message_bytes = 64u << 20;
  size_t max_unauthenticated_message_bytes = 16u << 10;
  Duration handshake_timeout = std::chrono::seconds(10);
  Duration auth_timeout = std::chrono::seconds(30);
  Duration read_timeout = std::chrono::seconds(30);
  Duration write_timeout = std::chrono::seconds(30);
  Duration idle_timeout = std::chrono::hours(2);
  Duration transaction_timeout = std::chrono::seconds(60);
};

class BoltSession {
 public:
  // `hangups` may be null (statements then end only at their time-out).
  BoltSession(Engine& engine, const Authenticator& auth, const SessionOptions& options,
              std::unique_ptr<Socket> socket, std::string connection_id, logger::Logger log,
              HangupWatcher* hangups = nullptr);
  ~BoltSession();

  // Serves the connection until the client leaves, the protocol fails or Stop is called.
  void Serve();
  // Wakes a blocked Serve and makes it end; the open transaction is rolled back.
  void Stop();

 private:
  enum class State { kHello, kLogon, kReady, kStreaming, kTxReady, kTxStreaming, kFailed, kClosed };

  // `now`: the clock when the request was read, for the transaction's time-out.
  void Handle(const orvane::bolt::server::Request& request, Socket::Clock::time_point now);
  void HandleHello(const orvane::bolt::server::Request& request);
  void HandleLogon(const dbtype::Map& auth_map);
  void HandleBegin(const orvane::bolt::server::Request& request);
  // `then_commit`: the transaction's PULL and COMMIT follow at once (see run_then_commit_).
  void HandleRun(const orvane::bolt::server::Request& request, bool then_commit = false);
  void HandlePullOrDiscard(const orvane::bolt::server::Request& request, bool pull);
  void HandleCommit();
  void HandleRoute(const orvane::bolt::server::Request& request);
  void Reset();

  // Waits for the next request under the limit of the session's state; an open transaction that
  // reaches its time-out meanwhile is rolled back. Fails when the wait has to end the connection.
  base::Error AwaitRequest();
  void TimeOutTransaction();
  // The deadline of a transaction starting now: its tx_timeout in `extra`, else the setting.
  Socket::Clock::time_point TransactionDeadline(const dbtype::Map& extra) const;

  // The Context of one statement's execution: the session's, ended at `deadline` or when the
  // client hangs up.
  class StatementScope {
   public:
    StatementScope(BoltSession& session, Socket::Clock::time_point deadline);
    ~StatementScope();
    const base::Context& ctx() const { return ctx_; }

   private:
    base::Context ctx_;
    base::CancelFunc cancel_;
    HangupWatcher::Watch* watch_;  // the session's, armed while the statement runs; or null
  };

  // The cursor a PULL or DISCARD addresses (qid -1: the last one), or null.
  Cursor* FindCursor(int64_t qid);
  // The open transaction's cursor of query id `qid` (-1: the last one), or tx_cursors_.end().
  std::vector<std::pair<int64_t, std::unique_ptr<Cursor>>>::iterator TxCursor(int64_t qid);
  void DropCursor(int64_t qid);

  void Success(const dbtype::Map& metadata);
  void Success();  // SUCCESS {}
  void Failure(const base::Error& err);
  void Ignored();
  // Queues a reply whose encoding cannot fail (a fixed message).
  void QueueFixed(void (*encode)(std::vector<uint8_t>* body));
  // The state refuses this request: FAILURE with a protocol violation.
  void Violation(const orvane::bolt::server::Request& request);
  orvane::packstream::ValueRules Rules() const;
  std::string DatabaseOf(const dbtype::Map& extra) const;
  AccessMode ModeOf(const dbtype::Map& extra) const;

  Engine& engine_;
  const Authenticator& auth_;
  const SessionOptions& options_;
  std::unique_ptr<Socket> socket_;
  std::string connection_id_;
  logger::Logger log_;
  HangupWatcher* hangups_;
  // The connection's hang-up watch, from the handshake to the end of Serve (before the socket
  // closes and before the server may stop its watcher).
  std::optional<HangupWatcher::Watch> hangup_watch_;
  base::Context ctx_;
  base::CancelFunc cancel_;

  BoltVersion version_;
  bool utc_patch_ = false;  // a 4.3 or 4.4 client asked for the UTC date-time forms
  State state_ = State::kHello;
  std::optional<Principal> principal_;
  MessageReader reader_;
  orvane::bolt::server::Request request_;  // the request being handled, decoded into again
  MessageWriter writer_;

  Socket::Clock::time_point auth_deadline_;
  std::unique_ptr<Transaction> tx_;
  Socket::Clock::time_point tx_deadline_;  // of tx_, or of the auto-commit statement
  bool tx_timed_out_ = false;              // tx_ was rolled back at its time-out
  // The open transaction's unfinished results, by ascending query id. Usually one: a vector, whose
  // room stays from one transaction to the next.
  std::vector<std::pair<int64_t, std::unique_ptr<Cursor>>> tx_cursors_;
  // BEGIN found RUN, PULL and COMMIT read with it (a client's one-call transaction): the RUN's
  // statement and the commit then go through the database's writer queue as one job, as an
  // auto-commit write does, with the same replies as one by one.
  bool run_then_commit_ = false;
  int64_t next_qid_ = 0;
  int64_t last_qid_ = -1;
  std::unique_ptr<Cursor> auto_cursor_;  // the auto-commit result being streamed
};

}  // namespace graphd::server
