#include "libs/docstore/orvaneclient/records.h"

#include <chrono>

#include "libs/base/format.h"

namespace orvaneclient {
namespace {

namespace dbtype = orvane::dbtype;

template <typename T>
base::Result<T> RecordValue(const orvane::db::Record& record, std::string_view key,
                            dbtype::Value::Kind want) {
  auto [value, found] = record.Get(key);
  if (!found) return base::Errorf("record value %s not found", std::string(key));
  if (value.is_null()) return T();
  const T* typed = value.Get<T>();
  if (typed == nullptr) {
    return base::Errorf("expected value to have type %s but found type %s",
                        std::string(dbtype::KindName(want)),
                        std::string(dbtype::KindName(value.kind())));
  }
  return *typed;
}

}  // namespace

base::Result<std::string> recordString(const orvane::db::Record& record, std::string_view key) {
  return RecordValue<std::string>(record, key, dbtype::Value::Kind::kString);
}

base::Result<dbtype::Map> recordMap(const orvane::db::Record& record, std::string_view key) {
  return RecordValue<dbtype::Map>(record, key, dbtype::Value::Kind::kMap);
}

base::Result<dbtype::DateTime> recordTime(const orvane::db::Record& record, std::string_view key) {
  return RecordValue<dbtype::DateTime>(record, key, dbtype::Value::Kind::kDateTime);
}

base::Result<dbtype::Map> rowProperties(const orvane::db::Record& record) {
  KIV_ASSIGN_OR_RETURN(dbtype::Map props, recordMap(record, "doc"));
  std::erase_if(props, [](const auto& entry) { return entry.second.is_null(); });
  return props;
}

docstoredata::Timestamp toTimestamp(const dbtype::DateTime& t) {
  return docstoredata::Timestamp(std::chrono::seconds(t.unix_seconds()) +
                                 std::chrono::nanoseconds(t.nanosecond()));
}

}  // namespace orvaneclient
