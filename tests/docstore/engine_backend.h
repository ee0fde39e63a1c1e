// The graph back end over graphd's engine in this process: the Database of the document
// operations and the Graph of the bootstrap, each statement run by the engine that the graphd
// program serves over Bolt. It lets the document store's tests run every statement the back end
// sends against graphd's executor without a network or the database client's transport.
//
// Managed transactions are retried, without waiting, after a transient failure (graphd reports a
// lock conflict between concurrent writers so); a server failure becomes the client's
// OrvaneError with its code and GQL status, as it would arrive over Bolt.
//
// Thread safety: the engine serves any number of threads; a session or transaction belongs to
// one thread.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "graphd/engine.h"
#include "graphd/errors.h"
#include "libs/docstore/client.h"
#include "libs/docstore/orvaneclient/bootstrap.h"
#include "libs/docstore/orvaneclient/database.h"
#include "libs/docstore/orvaneclient/graph.h"
#include "libs/docstore/orvaneclient/graph_client.h"
#include "libs/docstore/orvaneclient/layout.h"
#include "orvane/db/errors.h"

namespace testing_graphd {

namespace dbtype = orvane::dbtype;

// The user every statement runs as.
inline graphd::Principal Admin() { return graphd::Principal{"kiv", {"admin"}, true}; }

// The engine's failure as the client would report it.
inline base::Error ClientError(const base::Error& err) {
  auto statement = base::As<graphd::StatementError>(err);
  if (!statement) return err;
  auto server = std::make_shared<orvane::db::OrvaneError>(statement->code(), statement->Message());
  server->GqlStatus = statement->gql_status();
  server->Parse();
  return base::Error(server);
}

inline bool IsTransient(const base::Error& err) {
  auto statement = base::As<graphd::StatementError>(err);
  return statement && statement->classification() == "TransientError";
}

// One statement's result inside an engine transaction.
class EngineResult final : public orvaneclient::StatementResult {
 public:
  // *transient is set when the statement fails transiently.
  EngineResult(std::unique_ptr<graphd::Cursor> cursor, std::string text, dbtype::Map params,
               bool* transient)
      : cursor_(std::move(cursor)),
        text_(std::move(text)),
        params_(std::move(params)),
        transient_(transient) {}

  base::Result<std::vector<orvane::db::Record>> Collect(const base::Context& ctx) override {
    std::vector<std::vector<dbtype::Value>> rows;
    bool more = true;
    while (more) {
      if (base::Error err = cursor_->Fetch(ctx, 1000, &rows, &more)) return Fail(err);
    }
    std::vector<orvane::db::Record> records;
    for (auto& row : rows)
      records.push_back(orvane::db::Record{std::move(row), cursor_->columns()});
    return records;
  }
  base::Result<orvaneclient::StatementSummary> Consume(const base::Context& ctx) override {
    if (base::Error err = cursor_->Discard(ctx)) return Fail(err);
    const graphd::Summary& s = cursor_->summary();
    orvaneclient::StatementSummary summary{text_, params_, {}};
    summary.Summary.Counters = {{"nodes-created", s.counters.nodes_created},
                                {"nodes-deleted", s.counters.nodes_deleted}};
    // Only the presence of a plan or profile matters to the back end's callers here.
    if (s.plan) summary.Summary.Plan = orvane::db::Plan{"ProduceResults", {}, {}, {}};
    if (s.profile) summary.Summary.ProfiledPlan = orvane::db::ProfiledPlan{"ProduceResults"};
    return summary;
  }
  base::Error Fail(const base::Error& err) {
    if (IsTransient(err)) *transient_ = true;
    return ClientError(err);
  }

 private:
  std::unique_ptr<graphd::Cursor> cursor_;
  std::string text_;
  dbtype::Map params_;
  bool* transient_;
};

class EngineTransaction final : public orvaneclient::Transaction {
 public:
  explicit EngineTransaction(graphd::Transaction& tx) : tx_(tx) {}
  base::Result<std::unique_ptr<orvaneclient::StatementResult>> Run(
      const base::Context&, const std::string& text, const dbtype::Map& params) override {
    base::Result<std::unique_ptr<graphd::Cursor>> cursor = tx_.Run(text, params);
    if (!cursor.ok()) {
      if (IsTransient(cursor.error())) transient_ = true;
      return ClientError(cursor.error());
    }
    return std::unique_ptr<orvaneclient::StatementResult>(
        std::make_unique<EngineResult>(std::move(*cursor), text, params, &transient_));
  }
  // True when a statement of this transaction failed transiently.
  bool Transient() const { return transient_; }

 private:
  graphd::Transaction& tx_;
  bool transient_ = false;
};

class EngineSession final : public orvaneclient::WriteSession {
 public:
  EngineSession(graphd::Engine& engine, std::string database)
      : engine_(engine), database_(std::move(database)) {}
  base::Error ExecuteWrite(const base::Context& ctx,
                           const orvaneclient::TransactionWork& work) override {
    constexpr int kAttempts = 1000;
    base::Error err;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      auto tx = engine_.Begin(database_, Admin(), graphd::AccessMode::kWrite);
      if (!tx.ok()) return ClientError(tx.error());
      bool transient = false;
      {
        EngineTransaction managed(**tx);
        err = work(managed);
        transient = managed.Transient();
      }
      if (!err) {
        base::Result<std::string> committed = (*tx)->Commit(ctx);
        if (committed.ok()) return base::Error();
        if (!IsTransient(committed.error())) return ClientError(committed.error());
        continue;
      }
      (*tx)->Rollback();
      if (!transient) return err;
    }
    return err;
  }

 private:
  graphd::Engine& engine_;
  std::string database_;
};

class EngineDatabase final : public orvaneclient::Database {
 public:
  EngineDatabase(graphd::Engine& engine, std::string database)
      : engine_(engine), database_(std::move(database)) {}

  std::unique_ptr<orvaneclient::WriteSession> NewWriteSession(const base::Context&) override {
    return std::make_unique<EngineSession>(engine_, database_);
  }
  base::Result<orvaneclient::EagerResult> ExecuteQuery(const base::Context& ctx,
                                                       const std::string& text,
                                                       const dbtype::Map& params) override {
    EngineSession session(engine_, database_);
    orvaneclient::EagerResult out;
    base::Error err = session.ExecuteWrite(ctx, [&](orvaneclient::Transaction& tx) -> base::Error {
      KIV_ASSIGN_OR_RETURN(std::unique_ptr<orvaneclient::StatementResult> result,
                           tx.Run(ctx, text, params));
      KIV_ASSIGN_OR_RETURN(out.Records, result->Collect(ctx));
      KIV_ASSIGN_OR_RETURN(out.Summary, result->Consume(ctx));
      if (!out.Records.empty()) out.Keys = out.Records.front().Keys;
      return base::Error();
    });
    if (err) return err;
    return out;
  }

 private:
  graphd::Engine& engine_;
  std::string database_;
};

// The Graph of the bootstrap over the engine.
class EngineGraph final : public orvaneclient::Graph {
 public:
  explicit EngineGraph(graphd::Engine& engine) : engine_(engine) {}

  base::Error VerifyAuthentication(const base::Context&) override { return base::Error(); }
  base::Result<std::vector<orvane::db::Record>> ExecuteQuery(const base::Context& ctx,
                                                             const std::string& database,
                                                             const std::string& text,
                                                             const dbtype::Map& params) override {
    KIV_ASSIGN_OR_RETURN(orvaneclient::EagerResult result,
                         EngineDatabase(engine_, database).ExecuteQuery(ctx, text, params));
    return std::move(result.Records);
  }
  base::Result<std::unique_ptr<orvaneclient::GraphTransaction>> BeginTransaction(
      const base::Context&, const std::string& database) override {
    auto tx = engine_.Begin(database, Admin(), graphd::AccessMode::kWrite);
    if (!tx.ok()) return ClientError(tx.error());
    return std::unique_ptr<orvaneclient::GraphTransaction>(
        std::make_unique<Transaction>(std::move(*tx)));
  }

 private:
  class Transaction final : public orvaneclient::GraphTransaction {
   public:
    explicit Transaction(std::unique_ptr<graphd::Transaction> tx) : tx_(std::move(tx)) {}
    base::Error Run(const base::Context& ctx, const std::string& text,
                    const dbtype::Map& params) override {
      auto cursor = tx_->Run(text, params);
      if (!cursor.ok()) return ClientError(cursor.error());
      if (base::Error err = (*cursor)->Discard(ctx)) return ClientError(err);
      return base::Error();
    }
    base::Error Rollback(const base::Context&) override {
      tx_->Rollback();
      return base::Error();
    }

   private:
    std::unique_ptr<graphd::Transaction> tx_;
  };
  graphd::Engine& engine_;
};

// A document-store client of `store` on the engine's storage database `database`, bootstrapped
// as NewClient does.
inline base::Result<docstore::Client> NewEngineClient(const base::Context& ctx,
                                                      graphd::Engine& engine,
                                                      const std::string& store,
                                                      const std::string& database) {
  EngineGraph graph(engine);
  orvaneclient::bootstrapTarget target;
  target.database = database;
  target.storeID = store;
  target.storageVersion = orvaneclient::kStorageVersion;
  KIV_RETURN_IF_ERROR(orvaneclient::bootstrapStorage(graph, target, logger::Logger(), ctx));
  return docstore::Client(std::make_shared<orvaneclient::graphClient>(
      store, std::make_unique<EngineDatabase>(engine, database), false, logger::Logger(), nullptr));
}

}  // namespace testing_graphd
