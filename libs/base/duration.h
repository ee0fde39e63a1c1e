// Go's time.Duration text: FormatDuration ("1h2m3.5s", "1.5ms", "0s") and ParseDuration
// ("300ms", "-1.5h", "2h45m"; units ns, us, µs, ms, s, m, h).
//
// Thread safety: all functions are pure.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "libs/base/result.h"

namespace base {

std::string FormatDuration(std::chrono::nanoseconds d);
// Fails with Go's texts: `time: invalid duration "x"`, `time: unknown unit "x" in duration "y"`,
// `time: missing unit in duration "x"`.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

}  // namespace base
