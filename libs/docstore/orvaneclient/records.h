// What the document reads take from a result row: the document's properties, and the instant of
// a date-time the statements return.
//
// Thread safety: pure functions.
#pragma once

#include "libs/base/result.h"
#include "libs/docstore/docstoredata/value.h"
#include "orvane/db/record.h"
#include "orvane/dbtype/value.h"

namespace orvaneclient {

// The column "doc" of a document read (the node's properties or a projection of them) without its
// null entries.
base::Result<orvane::dbtype::Map> rowProperties(const orvane::db::Record& record);

// The instant of a date-time as a document timestamp (UTC).
docstoredata::Timestamp toTimestamp(const orvane::dbtype::DateTime& t);

}  // namespace orvaneclient
