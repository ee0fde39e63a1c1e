// Go-compatible conversions between numbers, texts and their literal forms: quoting like %q,
// the shortest round-trip float forms, and the parsers the configuration and the Cypher engine use.
//
// Thread safety: all functions are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// Go's strconv.Quote: double quotes, backslash escapes for '"', '\\' and control characters
// (\a \b \f \n \r \t \v, else \xHH or \uHHHH / \UHHHHHHHH), invalid UTF-8 bytes as \xHH,
// printable Unicode kept as it is.
std::string Quote(std::string_view s);
// Go's strconv.QuoteToASCII: as Quote, but every non-ASCII code point is escaped.
std::string QuoteToASCII(std::string_view s);
// Go's strconv.Unquote for "..." and `...` literals; nullopt when s is not a valid literal.
std::optional<std::string> Unquote(std::string_view s);

// Go's strconv.FormatFloat(f, fmt, prec, 64) for fmt 'e', 'E', 'f', 'g', 'G'; prec -1 is the
// shortest form that reads back as the same double. NaN is "NaN", infinities "+Inf" and "-Inf".
std::string FormatFloat(double f, char fmt, int prec);
// The %v form of a float64 (FormatFloat(f, 'g', -1)).
inline std::string FormatFloatV(double f) { return FormatFloat(f, 'g', -1); }

// Go's strconv.ParseInt / ParseFloat / ParseBool on the whole text; nullopt on any failure.
std::optional<int64_t> ParseInt(std::string_view s, int base = 10);
std::optional<uint64_t> ParseUint(std::string_view s, int base = 10);
std::optional<double> ParseFloat(std::string_view s);
std::optional<bool> ParseBool(std::string_view s);

}  // namespace base
