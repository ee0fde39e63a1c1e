// The field cache: for each record type, the list of fields that take part in encoding and
// decoding, computed once by Go's visibility and dominance rules and kept for the process.
//
// A Cache is made with a tag parser (the tag grammar of its user), an optional type check and a
// leaf-type test (types whose fields are never looked into). Fields(t) walks t and its embedded
// records breadth first, drops unexported and "-" fields, resolves names (tag name, else the
// declared name), drops names that are ambiguous at their shallowest depth, and answers the
// survivors in declaration order (embedded records' fields at the place of the embedding). A
// type's failure is cached as well as its list.
//
// A List finds a field by a document key: an exact name first, else the first field whose name
// equals the key ignoring case (Unicode simple case folding), with the comparison chosen once per
// field when it is listed.
//
// Thread safety: a Cache may be used from any number of threads at once (lookups take a shared
// lock only; two threads that miss the same type both compute it and the later store wins).
// Lists and their fields are immutable once answered.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"
#include "libs/base/result.h"
#include "libs/fields/type.h"

namespace fields {

using EqualFoldFunc = bool (*)(std::string_view s, std::string_view t);

// One resolved field.
struct Field {
  std::string Name;                    // the document name: the tag's name, else the declared name
  bool NameFromTag = false;            // Name came from the tag
  const fields::Type* Type = nullptr;  // the declared type
  std::vector<int> Index;              // positions from the top record down to this field
  std::any ParsedTag;                  // the tag parser's options value
  EqualFoldFunc equalFold = nullptr;   // case-insensitive comparison chosen for Name

  // The options value as T (the type the cache's tag parser produces).
  template <typename T>
  const T& Options() const {
    return *std::any_cast<T>(&ParsedTag);
  }
};

class List {
 public:
  List() = default;
  explicit List(std::vector<Field> fields) : fields_(std::move(fields)) {}

  const std::vector<Field>& fields() const { return fields_; }
  size_t size() const { return fields_.size(); }
  const Field& operator[](size_t i) const { return fields_[i]; }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

  // The field named exactly `name`, else the first whose name equals it ignoring case, else
  // nullptr. (Match and MatchBytes are the same: names are byte strings.)
  const Field* Match(std::string_view name) const { return MatchBytes(name); }
  const Field* MatchBytes(std::string_view name) const;

 private:
  std::vector<Field> fields_;
};

// What a tag parser answers for one field: its name (empty: the declared name), whether the
// field takes part, and an options value.
struct ParsedTag {
  std::string name;
  bool keep = true;
  std::any options;
};

using ParseTagFunc = std::function<base::Result<ParsedTag>(std::string_view tag)>;
using ValidateFunc = std::function<base::Error(const Type* t)>;
using LeafTypesFunc = std::function<bool(const Type* t)>;

class Cache {
 public:
  // An absent validate function accepts every type.
  Cache(ParseTagFunc parse_tag, ValidateFunc validate, LeafTypesFunc leaf_types);

  // The fields of the record type t, or the error that listing them gave. t must be a record
  // type (kind kStruct): anything else is a programming error and aborts with
  // "fields: Fields of non-struct type".
  base::Result<std::shared_ptr<const List>> Fields(const Type* t);

  template <typename T>
  base::Result<std::shared_ptr<const List>> Fields() {
    return Fields(TypeOf<T>());
  }

 private:
  struct Entry {
    std::shared_ptr<const List> fields;
    base::Error err;
  };
  base::Result<std::vector<Field>> typeFields(const Type* t) const;
  base::Result<std::vector<Field>> listFields(const Type* t) const;

  ParseTagFunc parseTag_;
  ValidateFunc validate_;
  LeafTypesFunc leafTypes_;
  std::shared_mutex mu_;
  std::map<const Type*, Entry> cache_;
};

// A new empty cache (see Cache's constructor).
inline std::unique_ptr<Cache> NewCache(ParseTagFunc parse_tag, ValidateFunc validate,
                                       LeafTypesFunc leaf_types) {
  return std::make_unique<Cache>(std::move(parse_tag), std::move(validate),
                                 std::move(leaf_types));
}

// Go's conventional tag parsing for one key: the value under `key` split at ",". A first piece of
// exactly "-" drops the field (keep false), or, with further pieces, fails with
// "\"-\" field tag with options". Otherwise the first piece is the name and the rest the options.
struct StandardTag {
  std::string name;
  bool keep = true;
  std::vector<std::string> options;
};
base::Result<StandardTag> ParseStandardTag(std::string_view key, std::string_view tag);

// The case-insensitive comparison for a field named `name`: full Unicode simple case folding for
// non-ASCII names; for ASCII names one of three byte comparisons (see cache.cc).
EqualFoldFunc FoldFunc(std::string_view name);

// Unicode simple case-folding equality of two UTF-8 texts.
bool EqualFold(std::string_view s, std::string_view t);

}  // namespace fields
