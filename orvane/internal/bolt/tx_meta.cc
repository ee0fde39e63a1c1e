/*
 * Builds the metadata map for BEGIN and auto-commit RUN from a TxConfig, adding each entry only
 * when it carries something.
 */
#include "orvane/internal/bolt/tx_meta.h"

#include <cstdint>

namespace orvane::bolt {

dbtype::Map txMeta(const internal::db::TxConfig& config, bool* rounded) {
  dbtype::Map meta;
  if (config.Mode == internal::db::ReadMode) meta.emplace("mode", "r");
  if (!config.Bookmarks.empty()) {
    meta.emplace("bookmarks", dbtype::List(config.Bookmarks.begin(), config.Bookmarks.end()));
  }
  const int64_t ms = txTimeoutMillis(config.Timeout, rounded);
  // 1500000 ns rounds up to 2 ms; zero or less sends nothing.
  if (ms > 0) meta.emplace("tx_timeout", ms);
  if (!config.Meta.empty()) meta.emplace("tx_metadata", config.Meta);
  return meta;
}

}  // namespace orvane::bolt
