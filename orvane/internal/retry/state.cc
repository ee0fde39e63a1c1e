/*
 * Keeps the retry bookkeeping for one transaction call. OnFailure appends each failure and notes
 * whether its connection was dead. Continue reads the last error and the counters to decide
 * whether to run another attempt, and waits for the back-off when one is due. stop and
 * ProduceError turn the collected errors into the caller's error. The injected clock and sleep are
 * used only when set to non-empty functions.
 */
#include "orvane/internal/retry/state.h"

#include "libs/base/duration.h"
#include "libs/base/format.h"
#include "orvane/db/errors.h"
#include "orvane/internal/errorutil/errors.h"
#include "orvane/internal/errorutil/functions.h"

namespace orvane::retry {

base::Clock::time_point State::now() const {
  return Now != nullptr && *Now ? (*Now)() : base::Clock::now();
}

void State::OnFailure(const base::Context&, const base::Error& err,
                      const internal::db::Connection* conn, bool is_committing) {
  // A null conn counts as alive, so a failure before any connection was obtained takes the
  // back-off path.
  const bool dead = conn != nullptr && !conn->IsAlive();
  if (!dead) {
    Errs.push_back(err);
    skipSleep_ = false;
    return;
  }
  // The test expects ProduceError's WrapError to put a CommitFailedDeadError under a
  // ConnectivityError, and IsRetryable rejects exactly that pairing, so a lost commit ends the
  // loop.
  Errs.push_back(is_committing ? base::Make<errorutil::CommitFailedDeadError>(err) : err);
  ++deadErrors_;
  // The next live failure clears skipSleep_, but deadErrors_ never goes down: dead failures count
  // across the whole call.
  skipSleep_ = true;
}

bool State::Continue(const base::Context& ctx) {
  if (!start_) start_ = now();
  // The context's error is appended after the earlier failures, and ProduceError returns it
  // through WrapError.
  if (base::Error done = ctx.Err()) {
    Errs.push_back(done);
    return false;
  }
  // No failure recorded yet means the first attempt, which runs without a wait.
  if (Errs.empty()) return true;
  // Retryability is judged on the wrapped form; Errs keeps the raw error.
  const base::Error last = errorutil::WrapError(Errs.back());
  if (!IsRetryable(last)) return false;
  // Strictly greater: with a zero maximum, 0 ns elapsed still retries, while 1 ns elapsed stops.
  if (now() - *start_ > MaxTransactionRetryTime) {
    stop(base::Sprintf("timeout (exceeded max retry time: %s)",
                       base::FormatDuration(MaxTransactionRetryTime)));
    return false;
  }
  // Strictly greater: a maximum of 1 lets one dead-connection failure retry and stops at the
  // second.
  if (deadErrors_ > MaxDeadConnections) {
    stop(base::Sprintf("too many failed connection attempts (allowed max %d)", MaxDeadConnections));
    return false;
  }
  // A retry without a wait leaves Throttle unchanged, so the next back-off starts where it was.
  if (skipSleep_) {
    if (Log) Log->Debugf(LogName, LogId, "Retrying transaction (%s): %s", "", last);
    return true;
  }
  Throttle = Throttle.next();
  if (Log) {
    Log->Debugf(LogName, LogId, "Retrying transaction (%s): %s [after %s]", "", last,
                base::FormatDuration(Throttle.value));
  }
  base::Error slept = Sleep != nullptr && *Sleep ? (*Sleep)(ctx, Throttle.value)
                                                 : base::SleepFor(ctx, Throttle.value);
  // An empty error means the full wait passed; any error, such as the context ending, ends the
  // loop with its message as the cause.
  if (!slept) return true;
  stop(slept.Message());
  return false;
}

void State::stop(std::string cause) {
  // The collected errors move into the limit error; clear() puts the moved-from vector into a
  // known empty state before the push.
  std::vector<base::Error> errors = std::move(Errs);
  Errs.clear();
  Errs.push_back(
      base::Make<errorutil::TransactionExecutionLimit>(std::move(cause), std::move(errors)));
}

base::Error State::ProduceError() const {
  if (Errs.empty()) return base::Error();
  const base::Error& last = Errs.back();
  // A limit error goes out as it is, without another pass through WrapError.
  if (dynamic_cast<const errorutil::TransactionExecutionLimit*>(last.get()) != nullptr) {
    return last;
  }
  return errorutil::WrapError(last);
}

bool IsRetryable(const base::Error& err) {
  bool retryable = false;
  // The callback returns true once a connectivity or server error has set retryable; every other
  // error leaves the result false.
  base::internal_error::Walk(err, [&retryable](const base::Error& e) {
    if (const auto* conn = dynamic_cast<const errorutil::ConnectivityError*>(e.get())) {
      const base::ErrorObject* inner = conn->Inner.get();
      // Only the direct inner error of the ConnectivityError is examined, so a pool-full inner
      // stays retryable.
      retryable = dynamic_cast<const errorutil::CommitFailedDeadError*>(inner) == nullptr &&
                  dynamic_cast<const errorutil::PoolTimeout*>(inner) == nullptr;
      return true;
    }
    if (const auto* server = dynamic_cast<const db::OrvaneError*>(e.get())) {
      retryable = server->IsRetriable();
      return true;
    }
    return false;
  });
  return retryable;
}

}  // namespace orvane::retry
