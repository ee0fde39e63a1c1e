// OperationEnv: what the document operations (writes, reads, queries) use of the back-end client:
// the storage database, the statement preparation, the statement log and the process clock.
//
// The client builds one at construction and never changes it; tests build their own around a
// scripted Database.
//
// Thread safety: read-only once built; the functions must be safe to call from any thread.
#pragma once

#include <functional>
#include <string>

#include "libs/base/context.h"
#include "libs/docstore/docstoredata/value.h"
#include "libs/docstore/orvaneclient/database.h"

namespace orvaneclient {

struct OperationEnv {
  Database* database = nullptr;
  // The text to send for a statement (language prefix, PROFILE when profiling is on).
  std::function<std::string(const std::string&)> prepareQuery;
  // Writes the debug record of a statement that ran.
  std::function<void(const base::Context&, const StatementSummary&)> logQueryExecution;
  // This process's clock, for commit and read times.
  std::function<docstoredata::Timestamp()> now;
};

}  // namespace orvaneclient
