// What the document operations take from a result row: a typed column, the document's
// properties, and the instant of a date-time the statements return.
//
// Thread safety: pure functions.
#pragma once

#include <string_view>
#include <utility>

#include "libs/base/result.h"
#include "libs/docstore/docstoredata/value.h"
#include "orvane/db/record.h"
#include "orvane/dbtype/value.h"
#include "orvane/execute_query.h"

namespace orvaneclient {

// The column `key` of a record as exactly a T (the client's GetRecordValue): its failure for a
// missing column or another kind; null reads as the zero value.
template <typename T>
base::Result<T> recordValue(const orvane::db::Record& record, std::string_view key) {
  orvane::RecordValue<T> v = orvane::GetRecordValue<T>(record, key);
  if (v.Err) return v.Err;
  return std::move(v.Value);
}

// The column "doc" of a document read (the node's properties or a projection of them) without its
// null entries.
base::Result<orvane::dbtype::Map> rowProperties(const orvane::db::Record& record);

// The instant of a date-time as a document timestamp (UTC).
docstoredata::Timestamp toTimestamp(const orvane::dbtype::DateTime& t);

}  // namespace orvaneclient
