// Typed reads of one column of a result row: "record value %s not found" for a missing column,
// "expected value to have type %s but found type %s" for a value of another kind; null reads as
// the type's zero value.
//
// Thread safety: pure.
#pragma once

#include <string>

#include "libs/base/format.h"
#include "libs/base/result.h"
#include "libs/docstore/orvaneclient/value_type.h"
#include "orvane/db/record.h"

namespace orvaneclient {

template <typename T>
base::Result<T> getRecordValue(const orvane::db::Record& r, const std::string& key) {
  auto [v, ok] = r.Get(key);
  if (!ok) return base::Errorf("record value %s not found", key);
  if (v.is_null()) return T();
  const T* typed = v.template Get<T>();
  if (typed == nullptr) {
    const orvane::dbtype::Value zero{T()};
    return base::Errorf("expected value to have type %s but found type %s", typeName(&zero),
                        typeName(&v));
  }
  return *typed;
}

}  // namespace orvaneclient
