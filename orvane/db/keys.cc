/*
 * Builds Keys, storing no list for empty names, so that every empty Keys reads through one shared
 * static empty vector.
 */
#include "orvane/db/keys.h"

#include <utility>

namespace orvane::db {

namespace {

const std::vector<std::string>& NoNames() {
  // Lets names() return a reference even when names_ is null.
  static const std::vector<std::string> none;
  return none;
}

}  // namespace

Keys::Keys(std::vector<std::string> names)
    : names_(names.empty() ? nullptr
                           : std::make_shared<const std::vector<std::string>>(std::move(names))) {}

Keys::Keys(std::initializer_list<std::string> names) : Keys(std::vector<std::string>(names)) {}

const std::vector<std::string>& Keys::names() const { return names_ ? *names_ : NoNames(); }

}  // namespace orvane::db
