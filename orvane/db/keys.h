// Keys: the column names of one result. All records of a result share one immutable list of
// names, so handing a record its keys costs a reference count, not a copy of every name.
//
// Reads like a const std::vector<std::string> (size, indexing, iteration, comparison by content)
// and converts to one. SharesNamesWith tells whether two Keys hold the same list object.
//
// Thread safety: immutable once made; copies may be used from any thread.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace orvane::db {

class Keys {
 public:
  using const_iterator = std::vector<std::string>::const_iterator;

  Keys() = default;
  Keys(std::vector<std::string> names);       // NOLINT: implicit, a list of names is keys
  Keys(std::initializer_list<std::string> names);  // NOLINT: implicit

  const std::vector<std::string>& names() const;
  operator const std::vector<std::string>&() const { return names(); }  // NOLINT: implicit

  size_t size() const { return names().size(); }
  bool empty() const { return names().empty(); }
  const std::string& operator[](size_t i) const { return names()[i]; }
  const_iterator begin() const { return names().begin(); }
  const_iterator end() const { return names().end(); }

  // True when both hold the very same list (not merely equal names).
  bool SharesNamesWith(const Keys& other) const { return names_ == other.names_; }

  friend bool operator==(const Keys& a, const Keys& b) { return a.names() == b.names(); }
  friend bool operator==(const Keys& a, const std::vector<std::string>& b) {
    return a.names() == b;
  }

 private:
  // Null for no names, so empty keys cost no allocation.
  std::shared_ptr<const std::vector<std::string>> names_;
};

}  // namespace orvane::db
