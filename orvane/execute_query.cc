/*
 * Provides the pieces ExecuteQuery assembles: a setting that stores a database name, the session
 * configuration and session of one call, and the managed-transaction call that routing selects.
 * The session configuration moves the session-only fields out, so afterwards the configuration
 * holds only routing and transaction configurers.
 */
#include "orvane/execute_query.h"

namespace orvane {

ExecuteQueryConfigurationOption ExecuteQueryWithDatabase(std::string database) {
  // The name is moved into the lambda once, and each application copies it, so one option can be
  // applied to several configurations.
  return [database = std::move(database)](ExecuteQueryConfiguration& config) {
    config.Database = database;
  };
}

// Moving empties these fields in `config`, so a second call would see moved-from values.
SessionConfig executeQuerySessionConfig(ExecuteQueryConfiguration& config) {
  // Each field is made once, in place.
  return SessionConfig{
      .DatabaseName = std::move(config.Database),
      .BoltLogger = std::move(config.BoltLogger),
      .ImpersonatedUser = std::move(config.ImpersonatedUser),
      .BookmarkManager = std::move(config.BookmarkManager),
      .Auth = std::move(config.Auth),
  };
}

std::shared_ptr<Session> executeQuerySession(const base::Context& ctx, Driver& driver,
                                             ExecuteQueryConfiguration& config) {
  return driver.OpenSession(ctx, executeQuerySessionConfig(config), false, true);
}

base::Result<ExecuteQueryConfiguration::TxFunctionApi>
ExecuteQueryConfiguration::selectTxFunctionApi() const {
  switch (Routing) {
    case Write:
      return &Session::ExecuteQueryWrite;
    case Read:
      return &Session::ExecuteQueryRead;
    // Any other value fails here; for example, 2 gives "…expected 0 (Write) or 1 (Read) but got:
    // 2".
    default:
      return base::Errorf(
          "unsupported routing control, expected %d (Write) or %d (Read) but got: %d", Write, Read,
          Routing);
  }
}

}  // namespace orvane
