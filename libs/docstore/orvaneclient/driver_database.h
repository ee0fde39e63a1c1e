// driverDatabase: the Database of the document operations over the database client's driver, on
// the storage database.
//
// Write sessions are sessions of the driver that name only the database (write access, no
// bookmarks, no bookmark manager); their ExecuteWrite is the session's managed write transaction
// with the client's retries. One-call queries are the client's ExecuteQuery with the eager
// result, the storage database and otherwise the defaults (write routing, the driver's bookmark
// manager for such queries).
//
// Thread safety: any number of threads at once (the driver is shared); a write session belongs to
// the thread that opened it.
#pragma once

#include <memory>
#include <string>

#include "libs/docstore/orvaneclient/database.h"
#include "orvane/driver.h"

namespace orvaneclient {

class driverDatabase final : public Database {
 public:
  driverDatabase(std::shared_ptr<orvane::Driver> driver, std::string database);

  std::unique_ptr<WriteSession> NewWriteSession(const base::Context& ctx) override;
  base::Result<EagerResult> ExecuteQuery(const base::Context& ctx, const std::string& text,
                                         const orvane::dbtype::Map& params) override;

 private:
  const std::shared_ptr<orvane::Driver> driver_;
  const std::string database_;
};

}  // namespace orvaneclient
