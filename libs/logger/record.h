// A log record: time, level, message, attributes and, optionally, where it was logged.
//
// Thread safety: a Record is a plain value; handlers receive it by const reference and copy it
// when they need to add to it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "libs/logger/level.h"
#include "libs/logger/source_location.h"
#include "libs/logger/value.h"

namespace logger {

struct Record {
  std::chrono::system_clock::time_point time;
  Level level = Level::kInfo;
  std::string message;
  std::vector<Attr> attrs;
  // The caller, when the logger captured it; records made from plain text lines have none.
  std::optional<SourceLocation> source;
};

}  // namespace logger
