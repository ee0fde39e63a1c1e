// The managed transactions of a session: the retry loop and one attempt of it.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libs/base/format.h"
#include "orvane/internal/errorutil/errors.h"
#include "orvane/internal/errorutil/functions.h"
#include "orvane/internal/racing/sleep.h"
#include "orvane/session_impl.h"

namespace orvane {
namespace {

constexpr char kLogName[] = "session";

// Holds an attempt's connection and gives it back however the attempt ends, an exception of the
// work function included. First the attempt's results let go of the connection: after the commit
// with what is left of their streams in memory, before it where they are.
class AttemptCleanup {
 public:
  AttemptCleanup(const base::Context& ctx, internal::db::SessionPool& pool,
                 std::shared_ptr<internal::db::Connection> conn)
      : ctx_(ctx), pool_(pool), conn_(std::move(conn)) {}
  AttemptCleanup(const AttemptCleanup&) = delete;
  AttemptCleanup& operator=(const AttemptCleanup&) = delete;
  ~AttemptCleanup() {
    if (txState_ != nullptr) {
      // After a commit the connection has ended the streams, so what is left is at hand; an
      // attempt that failed before it leaves the streams open, and they are not read on.
      if (committed_) {
        txState_->detachResults(ctx_);
      } else {
        txState_->abandonResults();
      }
    }
    pool_.Return(ctx_, std::move(conn_));
  }
  const std::shared_ptr<internal::db::Connection>& conn() const { return conn_; }
  // The transaction's state, whose results outlive the transaction itself.
  void set(transactionState* tx_state) { txState_ = tx_state; }
  void committed() { committed_ = true; }

 private:
  const base::Context& ctx_;
  internal::db::SessionPool& pool_;
  std::shared_ptr<internal::db::Connection> conn_;
  transactionState* txState_ = nullptr;
  bool committed_ = false;
};

// The retry loop's wait while the session's own is empty; made once, never destroyed.
const retry::SleepFunc& RacingSleep() {
  static const retry::SleepFunc* const sleep = new retry::SleepFunc(
      [](const base::Context& ctx, std::chrono::nanoseconds d) { return racing::Sleep(ctx, d); });
  return *sleep;
}

// The bookmark list of the calling thread's last attempt, kept for its next one: every attempt
// copies the bookmark manager's list, and the room of the last copy spares it an allocation. An
// attempt takes the list (a nested call on the same thread then finds none) and leaves its own
// behind; what it holds is bounded by the longest list the manager has given.
thread_local std::vector<std::string> spareBookmarks;

// Leaves an attempt's bookmark list for the next attempt on the thread, however the attempt ends.
struct LeaveBookmarks {
  std::vector<std::string>& list;
  ~LeaveBookmarks() { spareBookmarks = std::move(list); }
};

}  // namespace

base::Result<std::any> session::ExecuteRead(const base::Context& ctx,
                                            const ManagedTransactionWork& work,
                                            const std::vector<TransactionConfigurer>& configurers) {
  return runRetriable(ctx, internal::db::ReadMode, work, true, telemetry::API::ManagedTransaction,
                      configurers);
}

base::Result<std::any> session::ExecuteWrite(
    const base::Context& ctx, const ManagedTransactionWork& work,
    const std::vector<TransactionConfigurer>& configurers) {
  return runRetriable(ctx, internal::db::WriteMode, work, true, telemetry::API::ManagedTransaction,
                      configurers);
}

base::Result<std::any> session::ExecuteQueryRead(
    const base::Context& ctx, const ManagedTransactionWork& work,
    const std::vector<TransactionConfigurer>& configurers) {
  return runRetriable(ctx, internal::db::ReadMode, work, false, telemetry::API::ExecuteQuery,
                      configurers);
}

base::Result<std::any> session::ExecuteQueryWrite(
    const base::Context& ctx, const ManagedTransactionWork& work,
    const std::vector<TransactionConfigurer>& configurers) {
  return runRetriable(ctx, internal::db::WriteMode, work, false, telemetry::API::ExecuteQuery,
                      configurers);
}

base::Result<std::any> session::runRetriable(
    const base::Context& ctx, internal::db::AccessMode mode, const ManagedTransactionWork& work,
    bool begin_waits, telemetry::API api, const std::vector<TransactionConfigurer>& configurers) {
  KIV_ASSIGN_OR_RETURN(TransactionConfig config, start(ctx, Entry::kManaged, configurers));
  retry::State state;
  state.MaxTransactionRetryTime = driverConfig_->MaxTransactionRetryTime;
  state.Log = log_.get();
  state.LogName = kLogName;
  state.LogId = logId_;
  state.Sleep = sleep ? &sleep : &RacingSleep();
  state.Throttle = retry::Throttler{throttleTime_};
  state.MaxDeadConnections = driverConfig_->MaxConnectionPoolSize;
  state.Now = &now;
  telemetrySent_ = false;
  // On the steady clock (no test clock in place) one reading serves as the call's start for the
  // retry time and for the first attempt's acquisition deadline.
  std::optional<base::Clock::time_point> started;
  if (!now) {
    started = base::Clock::now();
    state.Start(*started);
  }
  while (state.Continue(ctx)) {
    auto [ok, value] = executeTransactionFunction(ctx, mode, config, state, work, begin_waits, api,
                                                  std::exchange(started, std::nullopt));
    if (ok) return value;
  }
  base::Error err = state.ProduceError();
  logError(err);
  return err;
}

std::pair<bool, std::any> session::executeTransactionFunction(
    const base::Context& ctx, internal::db::AccessMode mode, const TransactionConfig& config,
    retry::State& state, const ManagedTransactionWork& work, bool begin_waits, telemetry::API api,
    std::optional<base::Clock::time_point> clock_reading) {
  auto got =
      getConnection(ctx, mode, driverConfig_->ConnectionLivenessCheckTimeout, clock_reading);
  if (!got.ok()) {
    state.OnFailure(ctx, errorutil::WrapError(got.error()), nullptr, false);
    return {false, {}};
  }
  AttemptCleanup cleanup(ctx, *pool_, std::move(*got));
  internal::db::Connection* const conn = cleanup.conn().get();
  state.TelemetrySent = state.TelemetrySent || telemetrySent_;
  if (!driverConfig_->TelemetryDisabled && !state.TelemetrySent) {
    // The acknowledgement may arrive whenever the connection reads the server's answers, at the
    // latest while the attempt gives the connection back (its reset reads what is pending); it
    // sets the session's flag, which outlives the attempt, rather than touching the state.
    conn->Telemetry(api, &telemetrySent_);
  }

  std::vector<std::string> bookmarks = std::move(spareBookmarks);
  if (base::Error err = bookmarks_.GetBookmarksInto(ctx, bookmarks)) {
    state.OnFailure(ctx, err, conn, false);
    return {false, {}};
  }
  // The bookmarks sent are read again once the commit's bookmark is known.
  internal::db::TxConfig tx_config = txConfig(mode, std::move(bookmarks), config);
  const LeaveBookmarks leave{tx_config.Bookmarks};
  auto txh = conn->TxBegin(ctx, tx_config, begin_waits);
  if (!txh.ok()) {
    state.OnFailure(ctx, txh.error(), conn, false);
    return {false, {}};
  }
  // The transaction lives for the attempt only; the work function has it by reference.
  managedTxState_.clear();
  const std::shared_ptr<transactionState> tx_state(shared_from_this(), &managedTxState_);
  managedTransaction tx(cleanup.conn(), fetchSize_, *txh, tx_state);
  cleanup.set(&managedTxState_);
  base::Result<std::any> value = work(tx);
  if (!value.ok()) {
    // No rollback: giving the connection back resets it, which ends the transaction. When the
    // commit had left with the work's query and the connection has been lost since, whether the
    // server committed is unknown, as after a failed commit.
    base::Error err = value.error();
    const bool in_doubt = tx.commitSent && !conn->IsAlive();
    if (const auto* lost = dynamic_cast<const errorutil::ConnectivityError*>(err.get());
        in_doubt && lost != nullptr) {
      err = lost->Inner;
    }
    state.OnFailure(ctx, err, conn, in_doubt);
    return {false, {}};
  }
  base::Error commit_err = conn->TxCommit(ctx, *txh);
  cleanup.committed();
  if (commit_err) {
    state.OnFailure(ctx, commit_err, conn, true);
    return {false, {}};
  }
  if (base::Error err = retrieveBookmarks(ctx, conn, tx_config.Bookmarks)) {
    log_->Warnf(kLogName, logId_,
                "could not retrieve bookmarks after successful commit: %s\nthe results of this "
                "transaction may not be visible to subsequent operations",
                err.Message());
  }
  state.TelemetrySent = state.TelemetrySent || telemetrySent_;
  return {true, std::move(*value)};
}

}  // namespace orvane
