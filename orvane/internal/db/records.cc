/*
 * Copies a NotificationConfig into request metadata, choosing the disabled-list key by protocol
 * version and turning each category or classification word into one list element.
 */
#include "orvane/internal/db/records.h"

namespace orvane::internal::db {

namespace {

dbtype::Value TextList(const std::vector<notifications::NotificationCategory>& words) {
  dbtype::List list;
  list.reserve(words.size());
  for (const auto& w : words) list.emplace_back(w);
  return list;
}

}  // namespace

void NotificationConfig::ToMeta(dbtype::Map& meta,
                                const orvane::db::ProtocolVersion& version) const {
  if (!MinSev.empty()) meta.insert_or_assign("notifications_minimum_severity", MinSev);
  // Only the version decides the key: 4.4 and 5.4 get "notifications_disabled_categories", while
  // 5.5 and 6.0 get "notifications_disabled_classifications".
  const char* key = (version.Major > 5 || (version.Major == 5 && version.Minor >= 5))
                        ? "notifications_disabled_classifications"
                        : "notifications_disabled_categories";
  // The severity is already written, so "OFF" with a `none` flag keeps both keys; any named words
  // are dropped.
  if (DisCats.DisablesNone() || DisClas.DisablesNone()) {
    meta.insert_or_assign(key, dbtype::List());
    return;
  }
  if (!DisCats.DisabledCategories().empty()) {
    meta.insert_or_assign(key, TextList(DisCats.DisabledCategories()));
  }
  // Same key as the categories, so this insert_or_assign overwrites them.
  if (!DisClas.DisabledClassifications().empty()) {
    meta.insert_or_assign(key, TextList(DisClas.DisabledClassifications()));
  }
}

}  // namespace orvane::internal::db
