// Log values and attributes: what a structured log record carries besides its message.
//
// A Value is one of: nothing ("<nil>"), a text, a signed or unsigned integer, a float, a truth
// value, a duration, an instant, an error, a group of attributes, a generic value with a given
// text and JSON form, or a LogValuer that supplies its own value when the record is written.
// Values convert implicitly from the usual C++ types, so attributes read naturally:
//
//   log.Info("Request handled", {{"handler", "dashboards"}, {"status", 200}, {"error", err}});
//
// Thread safety: Values and Attrs are immutable once built and may be shared between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "libs/base/error.h"
#include "libs/base/json_string.h"

namespace logger {

class Value;
struct Attr;

// A type that supplies its own log value when a record that holds it is written.
class LogValuer {
 public:
  virtual ~LogValuer() = default;
  virtual Value LogValue() const = 0;
};

class Value {
 public:
  enum class Kind {
    kNil,
    kString,
    kInt64,
    kUint64,
    kFloat64,
    kBool,
    kDuration,
    kTime,
    kError,
    kGroup,
    kAny,
    kLogValuer,
  };
  using TimePoint = std::chrono::system_clock::time_point;

  Value() = default;
  Value(const char* v) : data_(std::string(v)) {}       // NOLINT: implicit
  Value(std::string v) : data_(std::move(v)) {}         // NOLINT: implicit
  Value(std::string_view v) : data_(std::string(v)) {}  // NOLINT: implicit
  Value(bool v) : data_(v) {}                           // NOLINT: implicit
  Value(double v) : data_(v) {}                         // NOLINT: implicit
  Value(float v) : data_(static_cast<double>(v)) {}     // NOLINT: implicit
  template <typename I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> &&
                                             !std::is_same_v<I, char>,
                                         int> = 0>
  Value(I v) {  // NOLINT: implicit
    if constexpr (std::is_signed_v<I>) {
      data_ = static_cast<int64_t>(v);
    } else {
      data_ = static_cast<uint64_t>(v);
    }
  }
  template <typename R, typename P>
  Value(std::chrono::duration<R, P> d)  // NOLINT: implicit
      : data_(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  Value(TimePoint t) : data_(t) {}               // NOLINT: implicit
  Value(base::Error e) : data_(std::move(e)) {}  // NOLINT: implicit

  // A group of attributes, written as a nested object (JSON) or "[k=v ...]" (console).
  static Value Group(std::vector<Attr> attrs);
  // A generic value with its plain text form and its JSON form (which must be valid JSON).
  static Value Any(std::string text, std::string json);
  // A list of texts: "[a b]" as text, a JSON array of strings in JSON.
  static Value Strings(const std::vector<std::string>& items);
  static Value Valuer(std::shared_ptr<const LogValuer> valuer);

  Kind kind() const { return static_cast<Kind>(data_.index()); }

  const std::string& string() const { return std::get<std::string>(data_); }
  int64_t int64() const { return std::get<int64_t>(data_); }
  uint64_t uint64() const { return std::get<uint64_t>(data_); }
  double float64() const { return std::get<double>(data_); }
  bool boolean() const { return std::get<bool>(data_); }
  std::chrono::nanoseconds duration() const { return std::get<std::chrono::nanoseconds>(data_); }
  TimePoint time() const { return std::get<TimePoint>(data_); }
  const base::Error& error() const { return std::get<base::Error>(data_); }
  const std::vector<Attr>& group() const;
  const std::string& any_text() const;
  const std::string& any_json() const;

  // Replaces a LogValuer by the value it supplies, repeatedly; stops with an error value after
  // 100 rounds so that a valuer that returns itself cannot loop forever.
  Value Resolve() const;

  // True for the zero value (kind kNil).
  bool IsNil() const { return kind() == Kind::kNil; }

 private:
  struct AnyData {
    std::string text;
    std::string json;
  };
  using GroupData = std::shared_ptr<const std::vector<Attr>>;
  using ValuerData = std::shared_ptr<const LogValuer>;

  // The alternatives are in the order of Kind.
  std::variant<std::monostate, std::string, int64_t, uint64_t, double, bool,
               std::chrono::nanoseconds, TimePoint, base::Error, GroupData,
               std::shared_ptr<const AnyData>, ValuerData>
      data_;
};

struct Attr {
  std::string key;
  Value value;
};

// Appends `s` as a JSON string literal in the log record form (for building the JSON form of
// Value::Any).
using base::AppendJSONString;

// A group attribute: Group("request", {{"id", 7}, {"path", "/x"}}).
inline Attr Group(std::string key, std::vector<Attr> attrs) {
  return Attr{std::move(key), Value::Group(std::move(attrs))};
}

}  // namespace logger
