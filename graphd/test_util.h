// Test helpers for graphd: an engine with a stepping statement clock and one-call statement runs.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "graphd/engine.h"
#include "graphd/errors.h"

namespace graphd {

// What a statement gave: its columns, rows and summary, or its error.
struct Outcome {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
  Summary summary;
  base::Error run_error;    // from Run (parse time)
  base::Error fetch_error;  // from Fetch (execution time)

  bool ok() const { return !run_error && !fetch_error; }
  base::Error error() const { return run_error ? run_error : fetch_error; }
  std::string gql() const {
    auto e = base::As<StatementError>(error());
    return e ? e->gql_status() : "";
  }
  std::string code() const {
    auto e = base::As<StatementError>(error());
    return e ? e->code() : "";
  }
  int64_t created() const { return summary.counters.nodes_created; }
  int64_t deleted() const { return summary.counters.nodes_deleted; }
  const Value& at(size_t row, const std::string& column) const;
};

inline const Value& Outcome::at(size_t row, const std::string& column) const {
  static const Value kNull;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i] == column && row < rows.size()) return rows[row][i];
  }
  return kNull;
}

inline Outcome Collect(base::Result<std::unique_ptr<Cursor>> cursor) {
  Outcome out;
  if (!cursor.ok()) {
    out.run_error = cursor.error();
    return out;
  }
  out.columns = (*cursor)->columns();
  bool more = true;
  while (more && !out.fetch_error) {
    out.fetch_error = (*cursor)->Fetch(base::Background(), 1000, &out.rows, &more);
  }
  out.summary = (*cursor)->summary();
  return out;
}

// A clock that advances by one nanosecond and a bit per reading, from a fixed instant.
class SteppingClock {
 public:
  dbtype::DateTime operator()() {
    nanos_ += 1000001;
    return dbtype::DateTime(1700000000, nanos_);
  }

 private:
  int64_t nanos_ = 123456789;
};

inline EngineOptions TestOptions(std::string data_dir = "") {
  EngineOptions o;
  o.data_dir = std::move(data_dir);
  auto clock = std::make_shared<SteppingClock>();
  o.clock = [clock] { return (*clock)(); };
  return o;
}

inline Principal Admin() { return Principal{"admin", {"admin", "PUBLIC"}, true}; }

inline Outcome RunAuto(Engine& e, const std::string& db, const std::string& text,
                       dbtype::Map params = {}) {
  return Collect(e.RunAutoCommit(db, Admin(), AccessMode::kWrite, text, std::move(params)));
}

inline Outcome RunIn(Transaction& tx, const std::string& text, dbtype::Map params = {}) {
  return Collect(tx.Run(text, std::move(params)));
}

}  // namespace graphd
