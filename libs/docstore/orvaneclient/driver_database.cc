/*
 * Adapts the driver's sessions, managed transactions and results to the Database interfaces that
 * the document operations use. NewWriteSession opens a driver session on the configured database
 * and wraps it; ExecuteWrite gives the driver a callback that wraps each managed transaction, so
 * the TransactionWork sees only Transaction and StatementResult. ExecuteQuery uses the driver's
 * one-call query with the eager transformer. Both paths turn the driver's summary into a
 * StatementSummary through SummaryOf.
 */
#include "libs/docstore/orvaneclient/driver_database.h"

#include <any>
#include <utility>

#include "orvane/execute_query.h"
#include "orvane/result.h"
#include "orvane/result_transformer.h"
#include "orvane/session.h"

namespace orvaneclient {
namespace {

// Text and parameters come from the query recorded in the summary, so they are the statement as
// the driver sent it, beside the raw server summary.
StatementSummary SummaryOf(const orvane::ResultSummary& summary) {
  orvane::Query query = summary.Query();
  return StatementSummary{query.Text(), query.Parameters(), summary.raw()};
}

class DriverResult final : public StatementResult {
 public:
  explicit DriverResult(std::shared_ptr<orvane::Result> result) : result_(std::move(result)) {}

  base::Result<std::vector<orvane::db::Record>> Collect(const base::Context& ctx) override {
    return result_->Collect(ctx);
  }
  base::Result<StatementSummary> Consume(const base::Context& ctx) override {
    KIV_ASSIGN_OR_RETURN(orvane::ResultSummary summary, result_->Consume(ctx));
    return SummaryOf(summary);
  }

 private:
  std::shared_ptr<orvane::Result> result_;
};

class DriverTransaction final : public Transaction {
 public:
  // Only a reference to the driver's transaction is held, so the adapter must not outlive the
  // callback in which the driver hands that transaction over.
  explicit DriverTransaction(orvane::ManagedTransaction& tx) : tx_(tx) {}

  base::Result<std::unique_ptr<StatementResult>> Run(const base::Context& ctx,
                                                     const std::string& text,
                                                     const orvane::dbtype::Map& params) override {
    KIV_ASSIGN_OR_RETURN(std::shared_ptr<orvane::Result> result, tx_.Run(ctx, text, params));
    return std::unique_ptr<StatementResult>(std::make_unique<DriverResult>(std::move(result)));
  }

 private:
  orvane::ManagedTransaction& tx_;
};

class DriverWriteSession final : public WriteSession {
 public:
  DriverWriteSession(std::shared_ptr<orvane::Session> session, base::Context ctx)
      : session_(std::move(session)), ctx_(std::move(ctx)) {}
  // The session is closed with the context of the call that opened it; the outcome of closing
  // does not change the call's.
  ~DriverWriteSession() override { (void)session_->Close(ctx_); }

  base::Error ExecuteWrite(const base::Context& ctx, const TransactionWork& work) override {
    base::Result<std::any> done = session_->ExecuteWrite(
        ctx, [&work](orvane::ManagedTransaction& tx) -> base::Result<std::any> {
          // A new adapter is built on each call of the callback, around the transaction given for
          // that attempt, so a retried attempt never reaches an earlier transaction.
          DriverTransaction adapted(tx);
          base::Error err = work(adapted);
          // Returning the work's error makes the driver's managed transaction fail; success
          // returns an empty value, because the work produces nothing but its outcome.
          if (err) return err;
          return std::any();
        });
    // Only success or failure reaches the caller; the empty value is dropped.
    return done.ok() ? base::Error() : done.error();
  }

 private:
  std::shared_ptr<orvane::Session> session_;
  base::Context ctx_;
};

}  // namespace

driverDatabase::driverDatabase(std::shared_ptr<orvane::Driver> driver, std::string database)
    : driver_(std::move(driver)), database_(std::move(database)) {}

std::unique_ptr<WriteSession> driverDatabase::NewWriteSession(const base::Context& ctx) {
  orvane::SessionConfig config;
  config.DatabaseName = database_;
  // The caller's context is handed to the wrapper as well, which keeps it to close the session
  // when the wrapper is destroyed.
  return std::make_unique<DriverWriteSession>(driver_->NewSession(ctx, config), ctx);
}

base::Result<EagerResult> driverDatabase::ExecuteQuery(const base::Context& ctx,
                                                       const std::string& text,
                                                       const orvane::dbtype::Map& params) {
  KIV_ASSIGN_OR_RETURN(orvane::EagerResult result,
                       orvane::ExecuteQuery<orvane::EagerResult>(
                           ctx, driver_, text, params, orvane::EagerResultTransformer,
                           {orvane::ExecuteQueryWithDatabase(database_)}));
  // Keys and records are moved out of the driver's result; the summary is converted in the same
  // way as a transaction statement's.
  return EagerResult{std::move(result.Keys), std::move(result.Records), SummaryOf(result.Summary)};
}

}  // namespace orvaneclient
