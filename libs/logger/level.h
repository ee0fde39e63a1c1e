// Log levels: signed integers where higher is more severe. The four named levels are debug (-4),
// info (0), warn (4) and error (8); values in between are allowed and print with an offset
// ("INFO+2", "DEBUG-1").
//
// Thread safety: all functions are pure.
#pragma once

#include <string>
#include <string_view>

namespace logger {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "debug", "info", "warn"/"warning" and "error", ignoring case and surrounding white space;
// every other text, the empty one included, gives info. Never fails.
Level ParseLogLevel(std::string_view text);

// "DEBUG", "INFO", "WARN" or "ERROR", with a signed offset from the named level below when the
// level lies between two names ("WARN+1", "DEBUG-2").
std::string LevelString(Level level);

}  // namespace logger
