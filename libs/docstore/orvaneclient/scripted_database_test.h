// scriptedDatabase: a Database for unit tests that records every statement it is sent and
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

struct sentStatement {
  std::string text;
  orvane::dbtype::Map params;
};

// How the database answers one statement.
struct scriptedReply {
  std::vector<orvane::db::Record> records;
  std::map<std::string, int64_t> counters;
  std::optional<orvane::db::ProfiledPlan> profile;
  std::optional<orvane::db::Plan> plan;
  base::Error run_err;
  base::Error collect_err;
  base::Error consume_err;
};

inline scriptedReply RunFails(base::Error err) {
  scriptedReply r;
  r.run_err = std::move(err);
  return r;
}
inline scriptedReply CollectFails(base::Error err) {
  scriptedReply r;
  r.collect_err = std::move(err);
  return r;
}
inline scriptedReply Counts(std::map<std::string, int64_t> counters) {
  scriptedReply r;
  r.counters = std::move(counters);
  return r;
}
inline scriptedReply Rows(std::vector<orvane::db::Record> records) {
  scriptedReply r;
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

class scriptedDatabase : public Database {
 public:
  // Answers every statement; the default answers no records and no counters.
  std::function<scriptedReply(const sentStatement&)> answer = [](const sentStatement&) {
    return scriptedReply();
  };

  std::vector<sentStatement> sent;
  std::vector<sentStatement> committed;
  std::vector<sentStatement> logged;
  int sessions = 0;
  int transactions = 0;
  int rollbacks = 0;

  std::unique_ptr<WriteSession> NewWriteSession(const base::Context&) override {
    ++sessions;
    return std::make_unique<session>(this);
  }

  base::Result<EagerResult> ExecuteQuery(const base::Context&, const std::string& text,
                                         const orvane::dbtype::Map& params) override {
    sentStatement s{text, params};
    sent.push_back(s);
    scriptedReply reply = answer(s);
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
  operationEnv Env() {
    operationEnv env;
    env.database = this;
    env.prepareQuery = [](const std::string& text) { return "CYPHER 5 " + text; };
    env.logQueryExecution = [this](const base::Context&, const StatementSummary& summary) {
      logged.push_back({summary.Text, summary.Parameters});
    };
    env.now = [] { return docstoredata::Timestamp(std::chrono::seconds(1797336000)); };
    return env;
  }

 private:
  static StatementSummary SummaryOf(const sentStatement& s, const scriptedReply& reply) {
    StatementSummary summary{s.text, s.params, {}};
    summary.Summary.Counters = reply.counters;
    summary.Summary.ProfiledPlan = reply.profile;
    summary.Summary.Plan = reply.plan;
    return summary;
  }

  class result : public StatementResult {
   public:
    result(sentStatement s, scriptedReply reply) : s_(std::move(s)), reply_(std::move(reply)) {}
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
    sentStatement s_;
    scriptedReply reply_;
  };

  class transaction : public Transaction {
   public:
    explicit transaction(scriptedDatabase* db) : db_(db) {}
    base::Result<std::unique_ptr<StatementResult>> Run(const base::Context&,
                                                       const std::string& text,
                                                       const orvane::dbtype::Map& params) override {
      sentStatement s{text, params};
      db_->sent.push_back(s);
      run_.push_back(s);
      scriptedReply reply = db_->answer(s);
      if (reply.run_err) return reply.run_err;
      return std::unique_ptr<StatementResult>(std::make_unique<result>(s, std::move(reply)));
    }
    std::vector<sentStatement> run_;

   private:
    scriptedDatabase* db_;
  };

  class session : public WriteSession {
   public:
    explicit session(scriptedDatabase* db) : db_(db) {}
    base::Error ExecuteWrite(const base::Context&, const TransactionWork& work) override {
      ++db_->transactions;
      transaction tx(db_);
      base::Error err = work(tx);
      if (err) {
        ++db_->rollbacks;
      } else {
        db_->committed.insert(db_->committed.end(), tx.run_.begin(), tx.run_.end());
      }
      return err;
    }

   private:
    scriptedDatabase* db_;
  };
};

}  // namespace orvaneclient
