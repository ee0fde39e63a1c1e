// Graph: what the bootstrap and the index reconciliation ask of the database server, in the terms
// of the database client: the authentication check, one-call queries on a named database whose
// whole result is read at once, and an explicit transaction for the write probe.
//
// The graph back end implements it over the database client's driver (driver_graph.h); unit tests
// script it. Statement texts arrive prepared and are sent as they are.
//
// Thread safety: used by the one task that builds a client. A GraphTransaction belongs to the
// task that began it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "libs/base/context.h"
#include "libs/base/error.h"
#include "libs/base/result.h"
#include "orvane/db/record.h"
#include "orvane/dbtype/value.h"

namespace orvaneclient {

// An explicit transaction in a session of its own. Destroying it closes the session (which rolls
// back what is still open).
class GraphTransaction {
 public:
  virtual ~GraphTransaction() = default;
  // Runs one statement and reads its whole result; the statement's failure or the reading's.
  virtual base::Error Run(const base::Context& ctx, const std::string& text,
                          const orvane::dbtype::Map& params) = 0;
  virtual base::Error Rollback(const base::Context& ctx) = 0;
};

class Graph {
 public:
  virtual ~Graph() = default;
  // Checks the driver's own credentials against the server.
  virtual base::Error VerifyAuthentication(const base::Context& ctx) = 0;
  // Runs one statement as a one-call query (a retried managed write transaction) on `database`
  // and gives every record of its result.
  virtual base::Result<std::vector<orvane::db::Record>> ExecuteQuery(
      const base::Context& ctx, const std::string& database, const std::string& text,
      const orvane::dbtype::Map& params) = 0;
  // Opens a session on `database` (default settings: write access) and begins a transaction.
  virtual base::Result<std::unique_ptr<GraphTransaction>> BeginTransaction(
      const base::Context& ctx, const std::string& database) = 0;
};

}  // namespace orvaneclient
