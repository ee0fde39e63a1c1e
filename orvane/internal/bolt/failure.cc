/*
 * Logs a connection's errors at a level chosen by their kind, and hands a server FAILURE to the
 * error listener. When the listener returns an error of its own, it is merged with the failure.
 */
#include "orvane/internal/bolt/failure.h"

#include "orvane/internal/errorutil/functions.h"

namespace orvane::bolt {

void logConnectionError(log::Logger& log, const char* component, const std::string& log_id,
                        const base::Error& err, bool already_dead) {
  // Only an OrvaneError whose classification is exactly "ClientError" takes the first branch; the
  // already_dead test applies to every other error.
  auto server = std::dynamic_pointer_cast<const db::OrvaneError>(err.shared());
  if (server && server->Classification() == "ClientError") {
    log.Debugf(component, log_id, "%s", err);
  } else if (already_dead) {
    log.Debugf(component, log_id, "Already broken connection: %s", err);
  } else {
    log.Error(component, log_id, err);
  }
}

base::Error notifyServerFailure(const base::Context& ctx,
                                internal::db::ConnectionErrorListener* listener,
                                internal::db::Connection& conn,
                                const std::shared_ptr<const db::OrvaneError>& failure,
                                bool failure_first) {
  base::Error err(failure);
  if (listener == nullptr) return err;
  base::Error listener_err = listener->OnOrvaneError(ctx, conn, failure);
  // With no listener error the failure comes back alone, unchanged.
  if (!listener_err) return err;
  return failure_first ? errorutil::CombineErrors(err, listener_err)
                       : errorutil::CombineErrors(listener_err, err);
}

}  // namespace orvane::bolt
