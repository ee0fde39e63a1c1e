/*
 * Implements the bootstrap's Graph over the driver: an authentication check, a one-call query that
 * gives back only its records, and an explicit transaction whose wrapper owns the session in which
 * it began. Each statement run in the transaction is consumed at once, so a failure met while
 * reading its result comes back from Run. The wrapper keeps the context of BeginTransaction to
 * close the session when it is destroyed.
 */
#include "libs/docstore/orvaneclient/driver_graph.h"

#include <utility>

#include "orvane/execute_query.h"
#include "orvane/result.h"
#include "orvane/result_transformer.h"
#include "orvane/session.h"

namespace orvaneclient {
namespace {

class driverGraphTransaction final : public GraphTransaction {
 public:
  driverGraphTransaction(std::shared_ptr<orvane::Session> session,
                         std::shared_ptr<orvane::ExplicitTransaction> tx, base::Context ctx)
      : session_(std::move(session)), tx_(std::move(tx)), ctx_(std::move(ctx)) {}
  // Closing the session rolls back what is still open; its outcome does not change the caller's.
  ~driverGraphTransaction() override { (void)session_->Close(ctx_); }

  base::Error Run(const base::Context& ctx, const std::string& text,
                  const orvane::dbtype::Map& params) override {
    base::Result<std::shared_ptr<orvane::Result>> result = tx_->Run(ctx, text, params);
    if (!result.ok()) return result.error();
    // Consuming discards any records and surfaces failures that arise only while the result is
    // read; the summary is dropped and only its error, if any, is returned.
    return (*result)->Consume(ctx).error();
  }
  base::Error Rollback(const base::Context& ctx) override { return tx_->Rollback(ctx); }

 private:
  const std::shared_ptr<orvane::Session> session_;
  const std::shared_ptr<orvane::ExplicitTransaction> tx_;
  const base::Context ctx_;
};

}  // namespace

base::Error driverGraph::VerifyAuthentication(const base::Context& ctx) {
  // std::nullopt passes no separate token, so the check uses the driver's own credentials.
  return driver_->VerifyAuthentication(ctx, std::nullopt);
}

base::Result<std::vector<orvane::db::Record>> driverGraph::ExecuteQuery(
    const base::Context& ctx, const std::string& database, const std::string& text,
    const orvane::dbtype::Map& params) {
  base::Result<orvane::EagerResult> result = orvane::ExecuteQuery<orvane::EagerResult>(
      ctx, driver_, text, params, orvane::EagerResultTransformer,
      {orvane::ExecuteQueryWithDatabase(database)});
  if (!result.ok()) return result.error();
  // The keys and summary of the eager result are dropped; callers get only the records.
  return std::move(result->Records);
}

base::Result<std::unique_ptr<GraphTransaction>> driverGraph::BeginTransaction(
    const base::Context& ctx, const std::string& database) {
  orvane::SessionConfig config;
  config.DatabaseName = database;
  std::shared_ptr<orvane::Session> session = driver_->NewSession(ctx, config);
  base::Result<std::shared_ptr<orvane::ExplicitTransaction>> tx = session->BeginTransaction(ctx);
  // When begin fails no wrapper exists to close the session later, so it is closed here, its
  // outcome ignored and the begin error returned.
  if (!tx.ok()) {
    (void)session->Close(ctx);
    return tx.error();
  }
  // The session and the transaction move into the wrapper, which from then on is the only thing
  // that closes the session.
  return std::unique_ptr<GraphTransaction>(
      std::make_unique<driverGraphTransaction>(std::move(session), std::move(*tx), ctx));
}

}  // namespace orvaneclient
