/*
 * Turns result-row columns into document data: the "doc" property map with its null entries
 * dropped, and a server date-time as a timestamp.
 */
#include "libs/docstore/orvaneclient/records.h"

#include <chrono>

namespace orvaneclient {
namespace dbtype = orvane::dbtype;

base::Result<dbtype::Map> rowProperties(const orvane::db::Record& record) {
  KIV_ASSIGN_OR_RETURN(dbtype::Map props, recordValue<dbtype::Map>(record, "doc"));
  std::erase_if(props, [](const auto& entry) { return entry.second.is_null(); });
  return props;
}

docstoredata::Timestamp toTimestamp(const dbtype::DateTime& t) {
  // Whole Unix seconds plus the nanosecond part, so 12 s and 250 ns stays 12.000000250 s.
  return docstoredata::Timestamp(std::chrono::seconds(t.unix_seconds()) +
                                 std::chrono::nanoseconds(t.nanosecond()));
}

}  // namespace orvaneclient
