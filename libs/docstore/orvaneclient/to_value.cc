/*
 * Turns a node's property map into document fields: system keys are skipped, dotted keys become
 * nested maps, keys ending in the encoded segment are decoded from markers, and other values are
 * wrapped by kind. wrapValue also serves single values and warns on kinds it cannot map.
 */
#include "libs/docstore/orvaneclient/to_value.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/docstore/orvaneclient/from_value.h"
#include "libs/docstore/orvaneclient/json.h"
#include "libs/docstore/orvaneclient/log_value.h"
#include "libs/docstore/orvaneclient/split.h"
#include "libs/logger/logger.h"

namespace orvaneclient {
namespace {

namespace dbtype = orvane::dbtype;
using docstoredata::Value;

// Reserved means at least four characters that begin and end with "__", as "__id__"; "____"
// counts, "__x" does not.
bool IsReservedKey(std::string_view key) {
  return key.size() >= 4 && key.substr(0, 2) == "__" && key.substr(key.size() - 2) == "__";
}

// The value a marker stands for.
std::shared_ptr<Value> decodeMarker(const dbtype::Value& v) {
  // The texts "null", "map" and "ref:" followed by a path stand for a null, an empty map and a
  // reference; a list holds JSON texts for unmarshalFromJSONs; bytes stand for an empty array.
  if (const std::string* s = v.Get<std::string>()) {
    if (*s == "null") return docstoredata::NewNullValue();
    if (*s == "map") return docstoredata::NewMapValue({});
    if (s->starts_with("ref:")) return docstoredata::NewReferenceValue(s->substr(4));
  } else if (const dbtype::List* list = v.Get<dbtype::List>()) {
    return docstoredata::NewArrayValue(unmarshalFromJSONs(*list));
  } else if (v.Is<dbtype::Bytes>()) {
    return docstoredata::NewArrayValue({});
  }
  // Another text or kind under a marker key (an entry named "__encoded__" that replaced its map's
  // marker) is read as the value it is.
  return wrapValue(v);
}

// Puts v at the path below root. A segment that already holds something other than a map, or a
// last segment already present, keeps what it holds.
void setMapAtPath(docstoredata::ValueMap& root, const std::vector<std::string>& path,
                  std::shared_ptr<Value> v) {
  docstoredata::ValueMap* m = &root;
  // Walks all but the last segment, creating an empty map where one is missing; with {"a": 1}
  // already in the root, the path a, b stops at "a" and the value is dropped.
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    auto [it, inserted] = m->try_emplace(path[i]);
    if (inserted) it->second = docstoredata::NewMapValue({});
    auto* inner = it->second
                      ? std::get_if<std::shared_ptr<docstoredata::MapValue>>(&it->second->Value)
                      : nullptr;
    if (inner == nullptr || *inner == nullptr) return;
    m = &(*inner)->Fields;
  }
  // try_emplace keeps the first value written at a path, so the map's iteration order decides
  // which of two colliding keys wins.
  m->try_emplace(path.back(), std::move(v));
}

}  // namespace

// depth counts nesting; at kMaxValueDepth lists and maps are no longer descended into, fall
// through to the warning and become a default Value.
std::shared_ptr<Value> wrapValue(const dbtype::Value& v, int depth) {
  if (v.is_null()) return docstoredata::NewNullValue();
  if (const bool* b = v.Get<bool>()) return docstoredata::NewBooleanValue(*b);
  if (const int64_t* i = v.Get<int64_t>()) return docstoredata::NewIntegerValue(*i);
  if (const double* d = v.Get<double>()) return docstoredata::NewDoubleValue(*d);
  if (const std::string* s = v.Get<std::string>()) return docstoredata::NewStringValue(*s);
  if (const dbtype::Bytes* bytes = v.Get<dbtype::Bytes>())
    return docstoredata::NewBytesValue(*bytes);
  if (const dbtype::DateTime* t = v.Get<dbtype::DateTime>()) {
    return docstoredata::NewTimestampValue(
        docstoredata::Timestamp(std::chrono::nanoseconds(t->UnixNanos())));
  }
  if (depth < kMaxValueDepth) {
    if (const dbtype::List* list = v.Get<dbtype::List>()) {
      std::vector<std::shared_ptr<Value>> elements;
      elements.reserve(list->size());
      for (const dbtype::Value& e : *list) elements.push_back(wrapValue(e, depth + 1));
      return docstoredata::NewArrayValue(std::move(elements));
    }
    if (const dbtype::Map* map = v.Get<dbtype::Map>()) {
      docstoredata::ValueMap fields;
      for (const auto& [key, entry] : *map) fields.emplace(key, wrapValue(entry, depth + 1));
      return docstoredata::NewMapValue(std::move(fields));
    }
  }
  logger::Default().Warn(
      "orvaneclient: wrapValue: unsupported value type",
      {{"type", std::string(dbtype::KindName(v.kind()))}, {"value", logValue(v)}});
  return std::make_shared<Value>();
}

docstoredata::ValueMap toDataValue(const dbtype::Map& props) {
  docstoredata::ValueMap root;
  for (const auto& [key, value] : props) {
    // System keys such as "__id__" never reach the fields.
    if (IsReservedKey(key)) continue;
    std::vector<std::string> path = splitAll(key, '.');
    std::shared_ptr<Value> decoded;
    // A key that is only the encoded segment has one path piece, so it is wrapped, not decoded.
    if (path.size() > 1 && path.back() == kEncodedSegment) {
      path.pop_back();
      decoded = decodeMarker(value);
    } else {
      decoded = wrapValue(value);
    }
    // Keeps at most kMaxPathSegments levels, joining the rest back with dots into the last key;
    // were the limit 3, "a.b.c.d" would become a, then b, then the key "c.d".
    if (path.size() > kMaxPathSegments) {
      std::string tail = std::move(path[kMaxPathSegments - 1]);
      for (size_t i = kMaxPathSegments; i < path.size(); ++i) tail += "." + path[i];
      path.resize(kMaxPathSegments);
      path.back() = std::move(tail);
    }
    setMapAtPath(root, path, std::move(decoded));
  }
  return root;
}

}  // namespace orvaneclient
