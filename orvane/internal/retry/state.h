// State: the retry decisions of one managed transaction call. After each failed attempt the
// session records the failure (OnFailure) and asks whether to run another attempt (Continue),
// which may wait first; when Continue says no, ProduceError gives the caller's error.
//
// A failure on a connection that is no longer alive is retried at once, without a wait, so that
// the next attempt goes straight to another connection; a commit that failed that way is never
// retried (its outcome is unknown). Other retryable failures wait with an exponential back-off.
// Two limits end the loop with a TransactionExecutionLimit: the maximum retry time, checked after
// a retryable failure and before the wait, and the number of failures on dead connections.
//
// Sleep and Now are injectable so that tests need no real waits.
//
// Thread safety: a State belongs to one call on the caller's thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/context.h"
#include "libs/base/error.h"
#include "orvane/internal/db/connection.h"
#include "orvane/internal/retry/throttler.h"
#include "orvane/log/log.h"

namespace orvane::retry {

// Waits for the duration; returns the context's error as soon as the context ends.
using SleepFunc =
    std::function<base::Error(const base::Context& ctx, std::chrono::nanoseconds duration)>;
using NowFunc = std::function<base::Clock::time_point()>;

class State {
 public:
  std::vector<base::Error> Errs;
  std::chrono::nanoseconds MaxTransactionRetryTime{0};
  log::Logger* Log = nullptr;  // may be null; outlives the state
  std::string_view LogName;    // the texts outlive the state
  std::string_view LogId;
  // The caller's functions, which outlive the state; a null pointer or an empty function means
  // base::SleepFor and the steady clock.
  const SleepFunc* Sleep = nullptr;
  Throttler Throttle;
  int MaxDeadConnections = 0;
  bool TelemetrySent = false;
  const NowFunc* Now = nullptr;

  // Records the failure of an attempt. `conn` is the connection the attempt used, or null when
  // none was obtained; `is_committing` tells that the commit failed.
  void OnFailure(const base::Context& ctx, const base::Error& err,
                 const internal::db::Connection* conn, bool is_committing);
  // The call began at `start`, a reading of the state's clock that the caller has taken anyway;
  // without it the first Continue reads the clock.
  void Start(base::Clock::time_point start) { start_ = start; }
  // Whether an attempt shall run now; may wait first.
  bool Continue(const base::Context& ctx);
  // The caller's error, once Continue has returned false.
  base::Error ProduceError() const;

 private:
  base::Clock::time_point now() const;
  // Replaces the recorded errors by one TransactionExecutionLimit.
  void stop(std::string cause);

  std::optional<base::Clock::time_point> start_;
  int deadErrors_ = 0;
  bool skipSleep_ = false;
};

// Whether another attempt may cure the failure (an error that has passed through WrapError): the
// first connectivity error or server error found in the error's whole chain decides. A
// connectivity error is retryable unless it reports a lost commit or a pool time-out; a server
// error is retryable when IsRetriable says so; anything else is not.
bool IsRetryable(const base::Error& err);

}  // namespace orvane::retry
