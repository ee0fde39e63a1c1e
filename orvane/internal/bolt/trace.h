// The arguments of protocol trace lines: light wrappers around the traced data that render as
// compact JSON through String() when the protocol logger formats the line. The top-level
// "credentials" entry of a dictionary renders as "<redacted>"; the traced map is not changed.
// A value that JSON cannot carry makes the wrapper's text empty.
//
// Wrappers borrow what they wrap and live only for the one logging call; any thread.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "orvane/dbtype/value.h"

namespace orvane::bolt {

class loggableDictionary {
 public:
  explicit loggableDictionary(const dbtype::Map& m) : m_(m) {}
  std::string String() const;

 private:
  const dbtype::Map& m_;
};

class loggableStringDictionary {
 public:
  explicit loggableStringDictionary(const std::map<std::string, std::string>& m) : m_(m) {}
  std::string String() const;

 private:
  const std::map<std::string, std::string>& m_;
};

class loggableList {
 public:
  explicit loggableList(const dbtype::List& l) : l_(l) {}
  std::string String() const;

 private:
  const dbtype::List& l_;
};

// A list of texts; none renders as null.
class loggableStringList {
 public:
  explicit loggableStringList(const std::vector<std::string>* l) : l_(l) {}
  std::string String() const;

 private:
  const std::vector<std::string>* l_;
};

// The code and message of a server failure: {"code":...,"message":...}.
class loggableFailure {
 public:
  loggableFailure(std::string code, std::string message)
      : code_(std::move(code)), message_(std::move(message)) {}
  std::string String() const;

 private:
  std::string code_;
  std::string message_;
};

}  // namespace orvane::bolt
