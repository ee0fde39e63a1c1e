// The binary form of journaled changes in the durable log: values, changes and whole records.
//
// Integers are little-endian; texts and lists carry a 32-bit length. A value is a one-byte kind
// tag followed by its content; temporal values keep their instant and zone (a zone name, or a
// fixed offset and its name).
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "graphd/graph.h"
#include "libs/base/result.h"

namespace graphd {

// One committed transaction of one database, or the creation of a database (then `changes` is
// empty and `created_database` names it).
struct LogRecord {
  std::string database;
  std::vector<Change> changes;
  std::string created_database;
};

// The record of a committed transaction of `database`, and of the creation of a database.
std::string EncodeChanges(std::string_view database, const std::vector<Change>& changes);
std::string EncodeCreateDatabase(std::string_view name);
base::Result<LogRecord> DecodeRecord(std::string_view bytes);

}  // namespace graphd
