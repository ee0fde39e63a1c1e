// Typed reads of the values that statements return: a column of a record, and an entry of a
// property map, each with the database client's texts for a missing or mistyped value.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "libs/base/result.h"
#include "libs/docstore/docstoredata/value.h"
#include "orvane/db/record.h"
#include "orvane/dbtype/value.h"

namespace orvaneclient {

// The column `key` of a record as a text, a map or a date-time. A missing column fails with
// "record value %s not found", a value of another kind with "expected value to have type %T but
// found type %T"; a null value gives the kind's zero value.
base::Result<std::string> recordString(const orvane::db::Record& record, std::string_view key);
base::Result<orvane::dbtype::Map> recordMap(const orvane::db::Record& record,
                                            std::string_view key);
base::Result<orvane::dbtype::DateTime> recordTime(const orvane::db::Record& record,
                                                  std::string_view key);

// The column "doc" of a document read (the node's properties or a projection of them) without its
// null entries.
base::Result<orvane::dbtype::Map> rowProperties(const orvane::db::Record& record);

// The instant of a date-time as a document timestamp (UTC).
docstoredata::Timestamp toTimestamp(const orvane::dbtype::DateTime& t);

}  // namespace orvaneclient
