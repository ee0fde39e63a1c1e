// Markers: values that ask the document store for something other than storing a value.
//
//   Delete           as an update value: remove the field; refused everywhere in encoding.
//   ServerTimestamp  as a map entry value or an update value: set the field to the time of the
//                    write; refused everywhere else.
//   ArrayUnion(...)  as a map entry value or an update value: add the elements to the array field.
//   ArrayRemove(...) as a map entry value or an update value: remove the elements from it.
//   transform        a prepared field transform (without its path), or the error that making it
//                    gave; applied at the entry's or update's path.
//
// Markers are usually held in a generic slot (fields::Any), for example as values of a
// std::map<std::string, fields::Any>.
//
// Thread safety: immutable values.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "libs/base/error.h"
#include "libs/docstore/docstoredata/document.h"
#include "libs/fields/type.h"

namespace docstore {

using Any = fields::Any;

struct sentinel {
  int value;
  // "Delete", "ServerTimestamp", or "<?sentinel?>" for any other number.
  std::string String() const;
  friend bool operator==(const sentinel&, const sentinel&) = default;
};

inline constexpr sentinel Delete{0};
inline constexpr sentinel ServerTimestamp{1};

struct arrayUnion {
  std::vector<Any> elems;
};
struct arrayRemove {
  std::vector<Any> elems;
};

// A prepared field transform: `t` without its field path, or the error `err`.
struct transform {
  std::shared_ptr<docstoredata::DocumentTransform_FieldTransform> t;
  base::Error err;
};

inline arrayUnion ArrayUnion(std::vector<Any> elems) { return arrayUnion{std::move(elems)}; }
inline arrayRemove ArrayRemove(std::vector<Any> elems) { return arrayRemove{std::move(elems)}; }

inline std::string sentinel::String() const {
  switch (value) {
    case 0:
      return "Delete";
    case 1:
      return "ServerTimestamp";
    default:
      return "<?sentinel?>";
  }
}

}  // namespace docstore
