// Set: a set of texts, and SliceContains, a membership test on a list of texts.
//
// Values come out in sorted order so that nothing depends on an accidental order.
//
// Thread safety: none; an owner that shares a Set between threads guards it with its own lock.
#pragma once

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::collections {

class Set {
 public:
  Set() = default;

  void Add(std::string value) { members_.insert(std::move(value)); }
  void AddAll(const std::vector<std::string>& values) {
    members_.insert(values.begin(), values.end());
  }
  bool Contains(std::string_view value) const { return members_.find(value) != members_.end(); }
  Set Copy() const { return *this; }
  // Removing an absent member changes nothing.
  void Remove(std::string_view value) {
    if (auto it = members_.find(value); it != members_.end()) members_.erase(it);
  }
  void RemoveAll(const std::vector<std::string>& values) {
    for (const std::string& v : values) Remove(v);
  }
  // Adds the members of `other` (a snapshot of them, so a set may be united with itself).
  void Union(const Set& other) {
    std::set<std::string, std::less<>> snapshot = other.members_;
    members_.merge(snapshot);
  }
  // The members as a new list.
  std::vector<std::string> Values() const { return {members_.begin(), members_.end()}; }
  size_t size() const { return members_.size(); }

 private:
  std::set<std::string, std::less<>> members_;
};

inline bool SliceContains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace orvane::collections
