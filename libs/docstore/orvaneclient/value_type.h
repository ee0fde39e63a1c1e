// typeName: the name of a database value's kind in messages about unexpected values ("<nil>" for
// none or null, else the kind's short name such as "Integer" or "List").
//
// Thread safety: pure.
#pragma once

#include <string>

#include "orvane/dbtype/value.h"

namespace orvaneclient {

inline std::string typeName(const orvane::dbtype::Value* v) {
  if (v == nullptr || v->is_null()) return "<nil>";
  return std::string(orvane::dbtype::KindName(v->kind()));
}

}  // namespace orvaneclient
