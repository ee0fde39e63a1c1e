// ScriptedDatabase: a Database for unit tests that records every statement it is sent and
// answers each from a script (records, counters, failures at run, collect or consume).
//
// A managed transaction runs its work once; a failing work is rolled back, a succeeding one
// committed, and the statements of a rolled-back transaction are kept in `sent` but not in
// `committed`. Single-threaded.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "libs/docstore/orvaneclient/database.h"
#include "libs/docstore/orvaneclient/operation_env.h"
#include "orvane/db/errors.h"

namespace orvaneclient {

struct SentStatement {
  std::string text;
  orvane::dbtype::Map params;
};

// How the database answers one statement.
struct ScriptedReply {
  std::vector<orvane::db::Record> records;
  std::map<std::string, int64_t> counters;
  std::optional<orvane::db::ProfiledPlan> profile;
  std::optional<orvane::db::Plan> plan;
  base::Error run_err;
  base::Error collect_err;
  base::Error consume_err;
};

inline ScriptedReply RunFails(base::Error err) {
  ScriptedReply r;
  r.run_err = std::move(err);
  return r;
}
inline ScriptedReply CollectFails(base::Error err) {
  ScriptedReply r;
  r.collect_err = std::move(err);
  return r;
}
inline ScriptedReply Counts(std::map<std::string, int64_t> counters) {
  ScriptedReply r;
  r.counters = std::move(counters);
  return r;
}
inline ScriptedReply Rows(std::vector<orvane::db::Record> records) {
  ScriptedReply r;
  r.records = std::move(records);
  return r;
}

// A record with the columns nodeRef and update_time, as the write statements return.
inline orvane::db::Record WrittenNodeRecord(std::string node_ref, orvane::dbtype::DateTime t) {
  return orvane::db::Record{{orvane::dbtype::Value(std::move(node_ref)), orvane::dbtype::Value(t)},
                            {"nodeRef", "update_time"}};
}

// A server failure with a GQL status, as the uniqueness constraint reports it.
inline base::Error ServerError(std::string code, std::string gql_status) {
  auto err = std::make_shared<orvane::db::OrvaneError>(std::move(code), "refused");
  err->GqlStatus = std::move(gql_status);
  return base::Error(err);
}

class ScriptedDatabase : public Database {
 public:
  // Answers every statement; the default answers no records and no counters.
  std::function<ScriptedReply(const SentStatement&)> answer = [](const SentStatement&) {
    return ScriptedReply();
  };

  std::vector<SentStatement> sent;
  std::vector<SentStatement> committed;
  std::vector<SentStatement> logged;
  int sessions = 0;
  int transactions = 0;
  int rollbacks = 0;

  std::unique_ptr<WriteSession> NewWriteSession(const base::Context&) override {
    ++sessions;
    return std::make_unique<StubSession>(this);
  }

  base::Result<EagerResult> ExecuteQuery(const base::Context&, const std::string& text,
                                         const orvane::dbtype::Map& params) override {
    SentStatement s{text, params};
    sent.push_back(s);
    ScriptedReply reply = answer(s);
    if (reply.run_err) return reply.run_err;
    if (reply.collect_err) return reply.collect_err;
    EagerResult result;
    if (!reply.records.empty()) result.Keys = reply.records.front().Keys;
    result.Records = reply.records;
    result.Summary = SummaryOf(s, reply);
    return result;
  }

  // An environment around this database: statements get "CYPHER 5 " in front, the log records
  // what it is given, the clock reads 2026-12-15T12:00:00Z.
  OperationEnv Env() {
    OperationEnv env;
    env.database = this;
    env.prepareQuery = [](const std::string& text) { return "CYPHER 5 " + text; };
    env.logQueryExecution = [this](const base::Context&, const StatementSummary& summary) {
      logged.push_back({summary.Text, summary.Parameters});
    };
    env.now = [] { return docstoredata::Timestamp(std::chrono::seconds(1797336000)); };
    return env;
  }

 private:
  static StatementSummary SummaryOf(const SentStatement& s, const ScriptedReply& reply) {
    StatementSummary summary{s.text, s.params, {}};
    summary.Summary.Counters = reply.counters;
    summary.Summary.ProfiledPlan = reply.profile;
    summary.Summary.Plan = reply.plan;
    return summary;
  }

  class StubResult : public StatementResult {
   public:
    StubResult(SentStatement s, ScriptedReply reply) : s_(std::move(s)), reply_(std::move(reply)) {}
    base::Result<std::vector<orvane::db::Record>> Collect(const base::Context&) override {
      if (reply_.collect_err) return reply_.collect_err;
      return std::move(reply_.records);
    }
    base::Result<StatementSummary> Consume(const base::Context&) override {
      if (reply_.collect_err) return reply_.collect_err;
      if (reply_.consume_err) return reply_.consume_err;
      return SummaryOf(s_, reply_);
    }

   private:
    SentStatement s_;
    ScriptedReply reply_;
  };

  class StubTransaction : public Transaction {
   public:
    explicit StubTransaction(ScriptedDatabase* db) : db_(db) {}
    base::Result<std::unique_ptr<StatementResult>> Run(const base::Context&,
                                                       const std::string& text,
                                                       const orvane::dbtype::Map& params) override {
      SentStatement s{text, params};
      db_->sent.push_back(s);
      run_.push_back(s);
      ScriptedReply reply = db_->answer(s);
      if (reply.run_err) return reply.run_err;
      return std::unique_ptr<StatementResult>(std::make_unique<StubResult>(s, std::move(reply)));
    }
    std::vector<SentStatement> run_;

   private:
    ScriptedDatabase* db_;
  };

  class StubSession : public WriteSession {
   public:
    explicit StubSession(ScriptedDatabase* db) : db_(db) {}
    base::Error ExecuteWrite(const base::Context&, const TransactionWork& work) override {
      ++db_->transactions;
      StubTransaction tx(db_);
      base::Error err = work(tx);
      if (err) {
        ++db_->rollbacks;
      } else {
        db_->committed.insert(db_->committed.end(), tx.run_.begin(), tx.run_.end());
      }
      return err;
    }

   private:
    ScriptedDatabase* db_;
  };
};

}  // namespace orvaneclient
