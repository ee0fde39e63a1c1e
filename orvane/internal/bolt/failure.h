// How a Bolt connection class (bolt3, bolt5) records an error it met: the log line it writes, and
// the error listener's say on a server FAILURE.
//
// Thread safety: called by the connection's one user; the logger and listener must allow that.
#pragma once

#include <memory>
#include <string>

#include "libs/base/context.h"
#include "libs/base/error.h"
#include "orvane/db/errors.h"
#include "orvane/internal/db/connection.h"
#include "orvane/internal/db/pool.h"
#include "orvane/log/log.h"

namespace orvane::bolt {

// Logs `err` under `component` and `log_id`. A server's client error is the caller's to handle
// and goes to debug; so does any error of a connection that was already dead (`already_dead`),
// which adds nothing to the error that broke it. Anything else is logged as an error.
void logConnectionError(log::Logger& log, const char* component, const std::string& log_id,
                        const base::Error& err, bool already_dead);

// Tells `listener` (may be null) that the server answered a request of `conn` with `failure`,
// and gives the error to record: the failure, or, when the listener returns an error of its own,
// the two combined, the failure as the cause when `failure_first`, else the listener's error.
base::Error notifyServerFailure(const base::Context& ctx,
                                internal::db::ConnectionErrorListener* listener,
                                internal::db::Connection& conn,
                                const std::shared_ptr<const db::OrvaneError>& failure,
                                bool failure_first);

}  // namespace orvane::bolt
