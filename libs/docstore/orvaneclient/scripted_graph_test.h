// ScriptedGraph: a Graph for unit tests that records every statement and answers from a script.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "libs/base/format.h"
#include "libs/docstore/orvaneclient/graph.h"

namespace orvaneclient {

// One call the graph received, in the form the script sees it and `calls` keeps it.
struct GraphCall {
  std::string database;  // "" for the authentication check
  std::string text;      // the statement; "VERIFY", "BEGIN" and "ROLLBACK" for the other calls
  orvane::dbtype::Map params;
};

// A row with the given columns.
inline orvane::db::Record Row(std::vector<std::pair<std::string, orvane::dbtype::Value>> columns) {
  // Keys and values are appended in the same order, so column i of the row is columns[i].
  orvane::db::Record r;
  std::vector<std::string> keys;
  for (auto& [k, v] : columns) {
    keys.push_back(k);
    r.Values.push_back(std::move(v));
  }
  r.Keys = std::move(keys);
  return r;
}

// Every entry point goes through Call, so `calls` lists authentication checks, statements,
// transaction begins, statements run inside transactions and rollbacks in the order they happened.
class ScriptedGraph final : public Graph {
 public:
  using Answer = std::function<base::Result<std::vector<orvane::db::Record>>(const GraphCall&)>;

  // Answers every call; no rows and no error unless `answer` says otherwise.
  explicit ScriptedGraph(Answer answer = nullptr) : answer_(std::move(answer)) {}

  std::vector<GraphCall> calls;

  // Only the text of each call, which makes "BEGIN", "VERIFY" and "ROLLBACK" easy to check beside
  // statements.
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const GraphCall& c : calls) out.push_back(c.text);
    return out;
  }

  // Any rows the script returns here are thrown away; only its error counts.
  base::Error VerifyAuthentication(const base::Context&) override {
    return Call({"", "VERIFY", {}}).error();
  }
  base::Result<std::vector<orvane::db::Record>> ExecuteQuery(
      const base::Context&, const std::string& database, const std::string& text,
      const orvane::dbtype::Map& params) override {
    return Call({database, text, params});
  }
  base::Result<std::unique_ptr<GraphTransaction>> BeginTransaction(
      const base::Context&, const std::string& database) override {
    // A failing "BEGIN" answer yields no transaction; otherwise the transaction sends each later
    // call under the same database name.
    base::Result<std::vector<orvane::db::Record>> begun = Call({database, "BEGIN", {}});
    if (!begun.ok()) return begun.error();
    return std::unique_ptr<GraphTransaction>(std::make_unique<Transaction>(this, database));
  }

 private:
  // Holds a raw pointer back to the graph, so it must not outlive the ScriptedGraph that began it.
  class Transaction final : public GraphTransaction {
   public:
    Transaction(ScriptedGraph* graph, std::string database)
        : graph_(graph), database_(std::move(database)) {}
    base::Error Run(const base::Context&, const std::string& text,
                    const orvane::dbtype::Map& params) override {
      return graph_->Call({database_, text, params}).error();
    }
    base::Error Rollback(const base::Context&) override {
      return graph_->Call({database_, "ROLLBACK", {}}).error();
    }

   private:
    ScriptedGraph* graph_;
    std::string database_;
  };

  // The call is recorded before the script runs, so a failing answer still shows in `calls`; with
  // no script every call returns zero rows and no error.
  base::Result<std::vector<orvane::db::Record>> Call(GraphCall call) {
    calls.push_back(call);
    if (!answer_) return std::vector<orvane::db::Record>();
    // The script gets the stored copy, so it sees exactly what `calls` holds.
    return answer_(calls.back());
  }

  Answer answer_;
};

}  // namespace orvaneclient
