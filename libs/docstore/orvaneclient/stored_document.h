// Rebuilding a document from the properties of its node, as every read does.
//
// The fields come from to_value.h; the two times from the system properties "__create_time__"
// and "__update_time__", which must be date-times (a node that lacks them was not written by this
// back end and fails the read); the name is the requested path for a read by path, else the
// collection path, "/" and the id.
//
// Thread safety: pure.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "libs/base/format.h"
#include "libs/base/result.h"
#include "libs/docstore/docstoredata/document.h"
#include "orvane/dbtype/value.h"

namespace orvaneclient {

// The entry `key` of a property map read from the server, as a T: "failed to get %q from map"
// when it is absent, "failed to cast %q to expected type" when it holds another kind.
template <typename T>
base::Result<T> mapValueAsType(const orvane::dbtype::Map& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) return base::Errorf("failed to get %q from map", key);
  const T* v = it->second.template Get<T>();
  if (v == nullptr) return base::Errorf("failed to cast %q to expected type", key);
  return *v;
}

// The document stored in `props` (a node's properties or a projection of them, without null
// entries). `requested_path` names a document read by its path.
base::Result<std::shared_ptr<docstoredata::Document>> rebuildDocument(
    const orvane::dbtype::Map& props, const std::optional<std::string>& requested_path);

}  // namespace orvaneclient
