// driverGraph: the Graph of the bootstrap over the database client's driver.
//
// The authentication check is the driver's own (its token manager's token); one-call queries are
// the client's ExecuteQuery with the eager result on the named database and otherwise the
// defaults; the write probe's transaction is an explicit transaction in a session that names only
// the database (write access, no bookmarks).
//
// Thread safety: as Graph; the driver is shared.
#pragma once

#include <memory>

#include "libs/docstore/orvaneclient/graph.h"
#include "orvane/driver.h"

namespace orvaneclient {

class driverGraph final : public Graph {
 public:
  explicit driverGraph(std::shared_ptr<orvane::Driver> driver) : driver_(std::move(driver)) {}

  base::Error VerifyAuthentication(const base::Context& ctx) override;
  base::Result<std::vector<orvane::db::Record>> ExecuteQuery(
      const base::Context& ctx, const std::string& database, const std::string& text,
      const orvane::dbtype::Map& params) override;
  base::Result<std::unique_ptr<GraphTransaction>> BeginTransaction(
      const base::Context& ctx, const std::string& database) override;

 private:
  const std::shared_ptr<orvane::Driver> driver_;
};

}  // namespace orvaneclient
