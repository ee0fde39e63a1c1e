#include "orvane/execute_query.h"

namespace orvane {

ExecuteQueryConfigurationOption ExecuteQueryWithDatabase(std::string database) {
  return [database = std::move(database)](ExecuteQueryConfiguration& config) {
    config.Database = database;
  };
}

SessionConfig executeQuerySessionConfig(ExecuteQueryConfiguration& config) {
  SessionConfig session;
  session.ImpersonatedUser = config.ImpersonatedUser;
  session.DatabaseName = config.Database;
  session.BookmarkManager = std::move(config.BookmarkManager);
  session.BoltLogger = std::move(config.BoltLogger);
  session.Auth = std::move(config.Auth);
  return session;
}

std::shared_ptr<Session> executeQuerySession(const base::Context& ctx, Driver& driver,
                                             ExecuteQueryConfiguration& config) {
  return driver.OpenSession(ctx, executeQuerySessionConfig(config), false, true);
}

base::Result<
    std::function<base::Result<std::any>(const base::Context&, const ManagedTransactionWork&,
                                         const std::vector<TransactionConfigurer>&)>>
ExecuteQueryConfiguration::selectTxFunctionApi(const std::shared_ptr<Session>& session) const {
  using Run =
      std::function<base::Result<std::any>(const base::Context&, const ManagedTransactionWork&,
                                           const std::vector<TransactionConfigurer>&)>;
  // A plain pointer keeps the function small enough to need no allocation of its own.
  Session* const s = session.get();
  switch (Routing) {
    case Write:
      return Run([s](const base::Context& ctx, const ManagedTransactionWork& work,
                     const std::vector<TransactionConfigurer>& configurers) {
        return s->ExecuteQueryWrite(ctx, work, configurers);
      });
    case Read:
      return Run([s](const base::Context& ctx, const ManagedTransactionWork& work,
                     const std::vector<TransactionConfigurer>& configurers) {
        return s->ExecuteQueryRead(ctx, work, configurers);
      });
    default:
      return base::Errorf(
          "unsupported routing control, expected %d (Write) or %d (Read) but got: %d", Write, Read,
          Routing);
  }
}

}  // namespace orvane
