/*
 * Looks up record values by column name, tolerating records that hold fewer values than keys.
 */
#include "orvane/db/record.h"

#include <algorithm>

namespace orvane::db {

std::pair<dbtype::Value, bool> Record::Get(std::string_view key) const {
  for (size_t i = 0; i < Keys.size(); ++i) {
    if (Keys[i] != key) continue;
    // A matching key past the last value ends the search, which is reported as not found.
    if (i >= Values.size()) break;
    return {Values[i], true};
  }
  return {dbtype::Value(), false};
}

dbtype::Map Record::AsMap() const {
  dbtype::Map out;
  size_t n = std::min(Keys.size(), Values.size());
  for (size_t i = 0; i < n; ++i) out.insert_or_assign(Keys[i], Values[i]);
  return out;
}

}  // namespace orvane::db
