// Header: the header fields of a request or response, a multi-map keyed case-insensitively.
//
// Keys are stored in canonical form ("content-type" becomes "Content-Type": the first letter and
// every letter after a hyphen upper case, the rest lower case); a key holding a byte that is not a
// valid header token character is kept as given. Iteration is in key order.
//
// Thread safety: none; a Header belongs to one request or response and is used by one thread at a
// time.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// The canonical form of a header key.
std::string CanonicalHeaderKey(std::string_view key);

// A field name is a non-empty token; a field value holds no control byte other than HTAB (so no
// CR, LF or NUL).
bool ValidFieldName(std::string_view name);
bool ValidFieldValue(std::string_view value);

class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  // The first value of key, or "" when absent.
  std::string Get(std::string_view key) const;
  // All values of key (empty when absent).
  const std::vector<std::string>& Values(std::string_view key) const;
  bool Has(std::string_view key) const;

  // Replaces the values of key by the single value.
  void Set(std::string_view key, std::string value);
  // Appends a value to key.
  void Add(std::string_view key, std::string value);
  void Del(std::string_view key);
  void Clear() { fields_.clear(); }

  bool empty() const { return fields_.empty(); }
  Map::const_iterator begin() const { return fields_.begin(); }
  Map::const_iterator end() const { return fields_.end(); }
  // Direct access by canonical key, for code that copies or filters whole headers.
  Map& fields() { return fields_; }
  const Map& fields() const { return fields_; }

 private:
  Map::const_iterator Find(std::string_view key) const;
  // The values of key, made empty when absent.
  std::vector<std::string>& Slot(std::string_view key);

  Map fields_;
};

}  // namespace http
