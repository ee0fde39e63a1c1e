// Go-compatible formatting: Sprintf and Errorf with the verbs the system's exact texts use.
//
// Verbs: %v (natural form; lists as "[a b c]", errors as their text, nil as "<nil>"), %+v and %#v
// (as %v, except %#v of a text quotes it), %s, %d, %q (Go-quoted text), %x and %X, %t, %f, %e,
// %g, %w (an error's text; the error stays reachable as the cause of Errorf's result), %T (a type
// name given by the argument's FormatArg, or "?"), and %%. Flags '-', '+', '#', ' ', '0', a
// width and a precision work as in Go for texts and numbers.
//
// Arguments are captured as FormatArg: texts, integers, floats, bools, Errors, nullptr,
// std::vector of any of these, std::chrono durations (Go's Duration text), and any type with a
// `std::string String() const` member.
//
// Thread safety: all functions are pure.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "libs/base/duration.h"
#include "libs/base/error.h"

namespace base {

class FormatArg {
 public:
  enum class Kind { kText, kInt, kUint, kFloat, kBool, kError, kNil, kList };

  static FormatArg Text(std::string v) { FormatArg a(Kind::kText); a.text_ = std::move(v); return a; }
  static FormatArg Int(int64_t v) { FormatArg a(Kind::kInt); a.int_ = v; return a; }
  static FormatArg Uint(uint64_t v) { FormatArg a(Kind::kUint); a.uint_ = v; return a; }
  static FormatArg Float(double v) { FormatArg a(Kind::kFloat); a.float_ = v; return a; }
  static FormatArg Bool(bool v) { FormatArg a(Kind::kBool); a.bool_ = v; return a; }
  static FormatArg Err(Error v) { FormatArg a(Kind::kError); a.error_ = std::move(v); return a; }
  static FormatArg Nil() { return FormatArg(Kind::kNil); }
  static FormatArg List(std::vector<FormatArg> v) { FormatArg a(Kind::kList); a.list_ = std::move(v); return a; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  int64_t int_value() const { return int_; }
  uint64_t uint_value() const { return uint_; }
  double float_value() const { return float_; }
  bool bool_value() const { return bool_; }
  const Error& error() const { return error_; }
  const std::vector<FormatArg>& list() const { return list_; }

  // The name %T prints; empty means "?".
  FormatArg& WithTypeName(std::string name) { type_name_ = std::move(name); return *this; }
  const std::string& type_name() const { return type_name_; }

 private:
  explicit FormatArg(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string text_;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  double float_ = 0;
  bool bool_ = false;
  Error error_;
  std::vector<FormatArg> list_;
  std::string type_name_;
};

// Formats with already captured arguments.
std::string SprintfArgs(std::string_view format, std::span<const FormatArg> args);
// Formats and collects every %w argument as a cause: one cause makes a wrapping error, several
// make an aggregate whose members are the causes (Go 1.20 semantics).
Error ErrorfArgs(std::string_view format, std::span<const FormatArg> args);

namespace internal_format {
template <typename T, typename = void>
struct HasString : std::false_type {};
template <typename T>
struct HasString<T, std::void_t<decltype(std::declval<const T&>().String())>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsDuration : std::false_type {};
template <typename R, typename P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace internal_format

// Captures one argument. Overload ToFormatArg(const YourType&) in your namespace to add a type.
template <typename T>
FormatArg ToFormatArg(const T& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, FormatArg>) {
    return v;
  } else if constexpr (std::is_same_v<D, bool>) {
    return FormatArg::Bool(v);
  } else if constexpr (std::is_same_v<D, char>) {
    return FormatArg::Int(static_cast<unsigned char>(v));
  } else if constexpr (std::is_enum_v<D> && !internal_format::HasString<D>::value) {
    return FormatArg::Int(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    return FormatArg::Int(v);
  } else if constexpr (std::is_integral_v<D>) {
    return FormatArg::Uint(v);
  } else if constexpr (std::is_floating_point_v<D>) {
    return FormatArg::Float(static_cast<double>(v));
  } else if constexpr (std::is_same_v<D, Error>) {
    return FormatArg::Err(v);
  } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
    return FormatArg::Nil();
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    return FormatArg::Text(std::string(std::string_view(v)));
  } else if constexpr (internal_format::IsDuration<D>::value) {
    return FormatArg::Text(FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(v)));
  } else if constexpr (internal_format::IsOptional<D>::value) {
    if (!v) return FormatArg::Nil();
    return ToFormatArg(*v);
  } else if constexpr (internal_format::IsVector<D>::value) {
    std::vector<FormatArg> items;
    items.reserve(v.size());
    for (const auto& item : v) items.push_back(ToFormatArg(item));
    return FormatArg::List(std::move(items));
  } else if constexpr (internal_format::HasString<D>::value) {
    return FormatArg::Text(v.String());
  } else {
    static_assert(sizeof(D) == 0, "no ToFormatArg for this type");
  }
}

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  const FormatArg captured[] = {ToFormatArg(args)..., FormatArg::Nil()};
  return SprintfArgs(format, std::span<const FormatArg>(captured, sizeof...(Args)));
}

template <typename... Args>
Error Errorf(std::string_view format, const Args&... args) {
  const FormatArg captured[] = {ToFormatArg(args)..., FormatArg::Nil()};
  return ErrorfArgs(format, std::span<const FormatArg>(captured, sizeof...(Args)));
}

}  // namespace base
