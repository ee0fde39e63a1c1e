/*
 * Turns a document's fields into the flat property map of its node, in the stored form that
 * from_value.h describes. fromDataValue hands each top-level field to setPropValues at depth 1.
 * setPropValues switches on the value's kind and writes to the property map it shares with its
 * callers. It recurses into map entries under dotted keys. It stores an array natively when
 * isHomogenousListOfSimpleTypes accepts it, and otherwise as element texts from marshalToJSON.
 */
#include "libs/docstore/orvaneclient/from_value.h"

#include <cstdint>
#include <string>
#include <utility>

#include "libs/base/format.h"
#include "libs/docstore/orvaneclient/json.h"

namespace orvaneclient {
namespace {

namespace dbtype = orvane::dbtype;
using docstoredata::Value;

base::Error UnsupportedNothing() {
  return base::New("orvaneclient: unsupported value type: <nil>");
}

base::Error TooDeep() {
  return base::Errorf("orvaneclient: value nested deeper than %d levels", kMaxValueDepth);
}

std::string MarkerKey(const std::string& key) { return key + "." + kEncodedSegment; }

dbtype::DateTime ToDateTime(docstoredata::Timestamp t) {
  return dbtype::DateTime(t, dbtype::Zone::UTC());
}

// The kind an array element counts as for the native-list rule; 0 for kinds never stored in a
// native list.
int NativeListKind(const Value* v) {
  // A null element counts as kind 0, so an array holding any null pointer is never stored
  // natively.
  if (v == nullptr) return 0;
  if (std::holds_alternative<bool>(v->Value)) return 1;
  if (std::holds_alternative<int64_t>(v->Value)) return 2;
  if (std::holds_alternative<double>(v->Value)) return 3;
  if (std::holds_alternative<std::string>(v->Value)) return 4;
  if (std::holds_alternative<docstoredata::Timestamp>(v->Value)) return 5;
  return 0;
}

// The first element fixes the kind, and every later element must match it. An empty array passes,
// so it is stored as an empty native list. Elements that are unsigned integers, bytes, null,
// references, maps or arrays give kind 0 and send the array to the encoded form.
bool isHomogenousListOfSimpleTypes(const std::vector<std::shared_ptr<Value>>& elements) {
  if (elements.empty()) return true;
  const int kind = NativeListKind(elements[0].get());
  if (kind == 0) return false;
  for (const auto& e : elements) {
    if (NativeListKind(e.get()) != kind) return false;
  }
  return true;
}

// Only called after isHomogenousListOfSimpleTypes accepted the array, so a value that is none of
// the first four kinds is a Timestamp and std::get cannot throw.
dbtype::Value NativeElement(const Value& v) {
  if (const bool* b = std::get_if<bool>(&v.Value)) return *b;
  if (const int64_t* i = std::get_if<int64_t>(&v.Value)) return *i;
  if (const double* d = std::get_if<double>(&v.Value)) return *d;
  if (const std::string* s = std::get_if<std::string>(&v.Value)) return *s;
  return ToDateTime(std::get<docstoredata::Timestamp>(v.Value));
}

// Stores `v` at the path whose property key is `key`. The document root is not such a path: its
// entries are stored by fromDataValue under their own names, without a marker.
base::Error setPropValues(dbtype::Map& props, const std::string& key, const Value* v, int depth) {
  // fromDataValue passes 1 and each map level adds 1. A value under 100 nested maps arrives with
  // depth 101 and is refused, while one under 99 is stored.
  if (depth > kMaxValueDepth) return TooDeep();
  if (v == nullptr) return UnsupportedNothing();
  return std::visit(
      [&](const auto& x) -> base::Error {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return UnsupportedNothing();
        } else if constexpr (std::is_same_v<T, docstoredata::ReferenceValue>) {
          // Only the marker key is written; nothing is stored under `key` itself, as with null.
          props[MarkerKey(key)] = "ref:" + x.ReferenceValue;
        } else if constexpr (std::is_same_v<T, docstoredata::Value_NullValue>) {
          props[MarkerKey(key)] = "null";
        } else if constexpr (std::is_same_v<T, docstoredata::Timestamp>) {
          props[key] = ToDateTime(x);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          // The database holds signed integers only; the client refuses what does not fit.
          if (x > static_cast<uint64_t>(INT64_MAX)) {
            return base::New("Trying to pack uint64 that doesn't fit into int64");
          }
          props[key] = static_cast<int64_t>(x);
        } else if constexpr (std::is_same_v<T, docstoredata::Bytes>) {
          props[key] = dbtype::Bytes(x);
        } else if constexpr (std::is_same_v<T, std::shared_ptr<docstoredata::ArrayValue>>) {
          // A null array pointer is read as an empty array and therefore stored as an empty native
          // list.
          static const std::vector<std::shared_ptr<Value>> kNone;
          const auto& elements = x ? x->Values : kNone;
          if (isHomogenousListOfSimpleTypes(elements)) {
            dbtype::List list;
            list.reserve(elements.size());
            // Dereferencing is sound here because a null element would have made the array
            // non-homogeneous.
            for (const auto& e : elements) list.push_back(NativeElement(*e));
            props[key] = std::move(list);
            return base::Error();
          }
          dbtype::List texts;
          texts.reserve(elements.size());
          for (const auto& e : elements) {
            // Passes depth + 1 so the nesting count continues into the element. The first failing
            // element ends the call, and fromDataValue then discards the partly filled map.
            base::Result<std::string> text = marshalToJSON(e.get(), depth + 1);
            if (!text.ok()) return text.error();
            texts.emplace_back(std::move(*text));
          }
          props[MarkerKey(key)] = std::move(texts);
        } else if constexpr (std::is_same_v<T, std::shared_ptr<docstoredata::MapValue>>) {
          props[MarkerKey(key)] = "map";
          // A null map pointer still leaves the "map" marker, which is the same form an empty map
          // gets.
          if (!x) return base::Error();
          for (const auto& [entry_key, entry] : x->Fields) {
            // For example, field "a" with entry "b" holding 1 yields "a.__encoded__" = "map" and
            // "a.b" = 1.
            const std::string child = key + "." + entry_key;
            if (base::Error err = setPropValues(props, child, entry.get(), depth + 1)) return err;
          }
        } else {
          // The remaining alternatives are bool, int64_t, double and std::string, which the
          // database holds as they are.
          props[key] = x;  // bool, int64_t, double, std::string
        }
        return base::Error();
      },
      v->Value);
}

}  // namespace

base::Result<dbtype::Map> fromDataValue(const docstoredata::ValueMap& fields) {
  dbtype::Map props;
  // Each field starts at depth 1. On the first error the map built so far is dropped and only the
  // error is returned.
  for (const auto& [name, value] : fields) {
    if (base::Error err = setPropValues(props, name, value.get(), 1)) return err;
  }
  return props;
}

}  // namespace orvaneclient
