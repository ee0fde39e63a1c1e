// SourceLocation: where a record was logged (file, line, function), captured as a default
// argument at the call site.
//
// It is std::source_location where the standard library provides it; compilers whose standard
// library lacks it (clang with this libstdc++, used for the fuzz targets) get a type of the same
// shape filled by the compiler's own built-ins, so the logger builds with both.
//
// Thread safety: a plain value.
#pragma once

#include <cstdint>
#include <source_location>

namespace logger {

#if defined(__cpp_lib_source_location)

using SourceLocation = std::source_location;

#else

class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          std::uint_least32_t line = __builtin_LINE(),
                                          const char* function = __builtin_FUNCTION()) noexcept {
    SourceLocation loc;
    loc.file_ = file;
    loc.line_ = line;
    loc.function_ = function;
    return loc;
  }

  constexpr SourceLocation() noexcept = default;
  constexpr std::uint_least32_t line() const noexcept { return line_; }
  constexpr std::uint_least32_t column() const noexcept { return 0; }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }

 private:
  const char* file_ = "";
  std::uint_least32_t line_ = 0;
  const char* function_ = "";
};

#endif

}  // namespace logger
