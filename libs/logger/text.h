// Text helpers shared by the handlers of this directory: time layouts, the JSON number form, the
// plain text form of values, and the escaping of control characters. Not for use elsewhere.
//
// Thread safety: all functions are pure (times are converted with localtime_r).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "libs/logger/value.h"

namespace logger::internal_text {

using TimePoint = std::chrono::system_clock::time_point;

// "15:04:05" in local time.
void AppendClock(std::string& out, TimePoint t);
// "2006/01/02 15:04:05" in local time.
void AppendDateTime(std::string& out, TimePoint t);
// RFC 3339 in local time with exactly three fractional digits: "2006-01-02T15:04:05.000+02:00"
// ("Z" for a zero offset).
void AppendRFC3339Millis(std::string& out, TimePoint t);
// RFC 3339 in local time with the fraction's trailing zeros trimmed (none when zero).
void AppendRFC3339Nano(std::string& out, TimePoint t);
// The long form "2006-01-02 15:04:05.999999999 -0700 MST" in local time.
void AppendLongTime(std::string& out, TimePoint t);

// A float in the JSON number form (plain decimal, exponent form outside 1e-6..1e21).
void AppendJSONFloat(std::string& out, double f);

// The plain text of a resolved, non-group value: texts unchanged, numbers in decimal (floats in
// their shortest form), durations like "1.5s", instants in the long form, errors by their text,
// nothing as "<nil>".
std::string PlainText(const Value& v);

// Escapes control characters: \n, \r, \t, ESC as \x1b, other C0 bytes, DEL and C1 code points as
// \xHH or \u00HH. Everything else is kept.
std::string EscapeControl(std::string_view s);

// True when a text must be quoted in the key=value form: empty, or holding a space, '=', '"',
// a control character, invalid UTF-8, or a non-printing or space code point.
bool NeedsQuoting(std::string_view s);

}  // namespace logger::internal_text
