/*
 * Maps level names to Level values and back. ParseLogLevel trims and lowercases the text before
 * comparing it; LevelString picks the highest named level not above the value and appends the
 * distance from it.
 */
#include "libs/logger/level.h"

#include <cctype>

namespace logger {

Level ParseLogLevel(std::string_view text) {
  // The cast to unsigned char keeps std::isspace and std::tolower defined for bytes above 127.
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "debug") return Level::kDebug;
  if (lower == "warn" || lower == "warning") return Level::kWarn;
  if (lower == "error") return Level::kError;
  return Level::kInfo;
}

std::string LevelString(Level level) {
  const int v = static_cast<int>(level);
  // A zero offset gives the bare name. A negative offset gets its minus sign from std::to_string,
  // so only positive ones need the added plus. Example: -6 is below info, so the offset is -6 -
  // (-4) = -2, giving DEBUG-2.
  auto named = [](const char* name, int offset) {
    std::string s = name;
    if (offset > 0) s += "+";
    if (offset != 0) s += std::to_string(offset);
    return s;
  };
  if (v < static_cast<int>(Level::kInfo))
    return named("DEBUG", v - static_cast<int>(Level::kDebug));
  if (v < static_cast<int>(Level::kWarn)) return named("INFO", v);
  if (v < static_cast<int>(Level::kError)) return named("WARN", v - static_cast<int>(Level::kWarn));
  return named("ERROR", v - static_cast<int>(Level::kError));
}

}  // namespace logger
