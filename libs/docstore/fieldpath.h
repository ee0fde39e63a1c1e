// Field paths: the components that name a field inside a document, from the top level down
// through nested maps.
//
// parseDotSeparatedString reads the dotted text form; validate checks a component list; the
// service form (toServiceFieldPath) is how paths travel in masks, transforms and field references
// (plain identifiers as they are, every other component in backquotes with "`" and "\" escaped).
// checkNoDupOrPrefix refuses an update whose paths overlap, and setAtPath builds the nested field
// map of an update from (path, value) pairs.
//
// Thread safety: pure functions; checkNoDupOrPrefix reorders the list it is given, so the caller
// must own that list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"
#include "libs/base/result.h"
#include "libs/docstore/docstoredata/value.h"

namespace docstore {

// A list of path components. Its %v text is the components inside square brackets, separated by
// single spaces ("[a b]").
class FieldPath : public std::vector<std::string> {
 public:
  using std::vector<std::string>::vector;
  FieldPath() = default;
  explicit FieldPath(std::vector<std::string> components)
      : std::vector<std::string>(std::move(components)) {}

  // "docstore: empty field path" without components, "docstore: empty component in field path"
  // with an empty component; no error otherwise.
  base::Error validate() const;
  // Components joined with "."; each component that is not a plain identifier
  // ([A-Za-z_][A-Za-z_0-9]*) is written in backquotes with "`" and "\" escaped by "\" (bytes that
  // are not UTF-8 as U+FFFD).
  std::string toServiceFieldPath() const;
  // "[a b]".
  std::string String() const;
  // This path followed by one more component.
  FieldPath with(const std::string& component) const;
};

// Parses "a.b.c". Fails with "docstore: %q contains an invalid rune (one of ~*/[])" when the text
// holds one of those characters, and with the errors of validate.
base::Result<FieldPath> parseDotSeparatedString(std::string_view s);

// The service form of one component.
std::string toServiceFieldPathComponent(std::string_view component);

// Path order: component by component (byte-wise); a prefix sorts first.
bool byPath(const FieldPath& a, const FieldPath& b);

// Sorts paths in place by path order and fails with
// "field path %v cannot be used in the same update as %v" when two are equal or one is a prefix
// of the other (the earlier one named first).
base::Error checkNoDupOrPrefix(std::vector<FieldPath>& paths);

// Stores val at fp inside m, making the maps on the way. Nothing happens for an absent val. The
// paths of one update must have passed checkNoDupOrPrefix, and fp must have a component.
void setAtPath(docstoredata::ValueMap& m, const FieldPath& fp,
               std::shared_ptr<docstoredata::Value> val);

}  // namespace docstore
