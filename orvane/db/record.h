// Record: one result row, its values in column order beside the result's column names. A record
// holds as many values as keys; all records of one result share one Keys object.
//
// Also ProtocolVersion, the negotiated protocol version of a connection.
//
// Thread safety: plain values.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane/db/keys.h"
#include "orvane/dbtype/placeholder.h"
#include "orvane/dbtype/value.h"

namespace orvane::db {

using ProtocolVersion = dbtype::ProtocolVersion;

struct Record {
  std::vector<dbtype::Value> Values;
  orvane::db::Keys Keys;

  // The value of the first column named `key` and true; null and false when no column has that
  // name (or the record has no value at its position).
  std::pair<dbtype::Value, bool> Get(std::string_view key) const;
  // Every column by name; of two columns with the same name the later one wins.
  dbtype::Map AsMap() const;

  friend bool operator==(const Record&, const Record&) = default;
};

}  // namespace orvane::db
