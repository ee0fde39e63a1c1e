// The explicit, managed and auto-commit transactions of a session.
#include <typeinfo>

#include "orvane/internal/errorutil/errors.h"
#include "orvane/internal/errorutil/functions.h"
#include "orvane/session_impl.h"

namespace orvane {

base::Error TransactionFinishedError() {
  return base::Make<errorutil::UsageError>(
      "cannot use this transaction, because it has been committed or rolled back either because "
      "of an error or explicit termination");
}

explicitTransaction::~explicitTransaction() {
  if (!conn) return;
  txState->abandonResults();
  onClosed(*this);
}

base::Result<std::shared_ptr<Result>> explicitTransaction::Run(const base::Context& ctx,
                                                               const std::string& cypher,
                                                               const dbtype::Map& params) {
  if (!conn) return TransactionFinishedError();
  auto stream = conn->RunTx(ctx, txHandle, internal::db::Command{cypher, params, fetchSize});
  if (!stream.ok()) {
    std::shared_ptr<explicitTransaction> keep = shared_from_this();
    // The first handler closes the transaction; the others mark its earlier results failed.
    txState->fail(stream.error());
    return errorutil::WrapError(txState->err);
  }
  auto res = std::make_shared<result>(conn, std::move(*stream), cypher, params, txState, nullptr);
  std::weak_ptr<result> weak = res;
  txState->resultErrorHandlers.push_back([weak](const base::Error& err) {
    if (std::shared_ptr<result> r = weak.lock()) r->errorHandler(err);
  });
  txState->results.push_back(res);
  return std::shared_ptr<Result>(std::move(res));
}

base::Error explicitTransaction::Commit(const base::Context& ctx) {
  if (txState->err || !conn) return TransactionFinishedError();
  // onClosed frees the session's hold on this transaction.
  std::shared_ptr<explicitTransaction> keep = shared_from_this();
  txState->err = conn->TxCommit(ctx, txHandle);
  onClosed(*this);
  return errorutil::WrapError(txState->err);
}

base::Error explicitTransaction::Rollback(const base::Context& ctx) {
  if (txState->err) return base::Error();
  if (!conn) return TransactionFinishedError();
  std::shared_ptr<explicitTransaction> keep = shared_from_this();
  // A broken connection, or one with a failure recorded, is not asked: giving it back resets or
  // closes it, which ends the transaction on the server.
  txState->err =
      conn->IsAlive() && !conn->HasFailed() ? conn->TxRollback(ctx, txHandle) : base::Error();
  onClosed(*this);
  return errorutil::WrapError(txState->err);
}

base::Error explicitTransaction::Close(const base::Context& ctx) {
  return conn ? Rollback(ctx) : base::Error();
}

base::Result<std::shared_ptr<Result>> managedTransaction::Run(const base::Context& ctx,
                                                              const std::string& cypher,
                                                              const dbtype::Map& params) {
  if (!conn) return TransactionFinishedError();
  auto stream = conn->RunTx(ctx, txHandle, internal::db::Command{cypher, params, fetchSize});
  if (!stream.ok()) return errorutil::WrapError(stream.error());
  auto res = std::make_shared<result>(conn, std::move(*stream), cypher, params, txState, nullptr);
  txState->results.push_back(res);
  return std::shared_ptr<Result>(std::move(res));
}

base::Result<EagerResult> managedTransaction::RunThenCommit(const base::Context& ctx,
                                                            const std::string& cypher,
                                                            const dbtype::Map& params) {
  if (!conn || commitSent) return TransactionFinishedError();
  auto stream =
      conn->RunTxThenCommit(ctx, txHandle, internal::db::Command{cypher, params, -1}, &commitSent);
  if (!stream.ok()) return errorutil::WrapError(stream.error());
  // The stream is read to its end here and now, so it needs no result object: the records go
  // straight from the connection into the value handed back.
  std::vector<db::Record> records;
  internal::db::NextResult end = conn->NextAll(ctx, *stream, &records);
  // A connection that answers neither a record nor a summary has failed the stream.
  if (!end.Summary && !end.Err) end.Err = base::New("invalid stream handle");
  if (end.Err) {
    txState->fail(end.Err);
    return errorutil::WrapError(end.Err);
  }
  KIV_ASSIGN_OR_RETURN(std::vector<std::string> keys, conn->Keys(*stream));
  return EagerResult{std::move(keys), std::move(records),
                     ResultSummary(std::make_shared<summaryParts>(
                         summaryParts{std::move(end.Summary), cypher, params}))};
}

base::Result<EagerResult> RunThenCommit(ManagedTransaction& tx, const base::Context& ctx,
                                        const std::string& cypher, const dbtype::Map& params) {
  // managedTransaction is final, so its dynamic type tells at once whether tx is one.
  if (typeid(tx) == typeid(managedTransaction)) {
    return static_cast<managedTransaction&>(tx).RunThenCommit(ctx, cypher, params);
  }
  KIV_ASSIGN_OR_RETURN(std::shared_ptr<Result> result, tx.Run(ctx, cypher, params));
  KIV_ASSIGN_OR_RETURN(std::vector<db::Record> records, result->Collect(ctx));
  KIV_ASSIGN_OR_RETURN(std::vector<std::string> keys, result->Keys());
  KIV_ASSIGN_OR_RETURN(ResultSummary summary, result->Consume(ctx));
  return EagerResult{std::move(keys), std::move(records), std::move(summary)};
}

void autocommitTransaction::done(const base::Context& ctx) {
  if (closed) return;
  res->buffer(ctx);
  closed = true;
  onClosed();
}

void autocommitTransaction::discard(const base::Context& ctx) {
  if (closed) return;
  (void)res->Consume(ctx);
  res->detach(ctx);
  closed = true;
  onClosed();
}

}  // namespace orvane
