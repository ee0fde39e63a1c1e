// Result<T>: a value or an error, the return type of every fallible operation that yields a value.
//
// A Result built from an Error must hold a real error (not an empty Error). Accessing value() of a
// failed Result is a programming error and aborts.
//
// Thread safety: as for T; a const Result may be read from several threads.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <variant>

#include "libs/base/error.h"

namespace base {

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {  // NOLINT: implicit
    if (!std::get<1>(state_)) Fail("Result built from an empty Error");
  }

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // The error, or an empty Error when ok().
  Error error() const { return ok() ? Error() : std::get<1>(state_); }

  T& value() & { Check(); return std::get<0>(state_); }
  const T& value() const& { Check(); return std::get<0>(state_); }
  T&& value() && { Check(); return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  T value_or(T fallback) const& { return ok() ? std::get<0>(state_) : std::move(fallback); }

 private:
  void Check() const {
    if (!ok()) Fail(std::get<1>(state_).Message().c_str());
  }
  [[noreturn]] static void Fail(const char* what) {
    std::fprintf(stderr, "fatal: value of a failed Result: %s\n", what);
    std::abort();
  }

  std::variant<T, Error> state_;
};

}  // namespace base

// Evaluates a Result expression; on failure returns its error from the enclosing function, else
// assigns the value to `lhs`. Example: KIV_ASSIGN_OR_RETURN(auto cfg, LoadConfig(path));
// It expands to several statements: brace it when it is the body of an if or a loop.
#define KIV_ASSIGN_OR_RETURN(lhs, expr) KIV_ASSIGN_OR_RETURN_I(KIV_CONCAT(result_, __LINE__), lhs, expr)
#define KIV_ASSIGN_OR_RETURN_I(tmp, lhs, expr) \
  auto tmp = (expr);                           \
  if (!tmp.ok()) return tmp.error();           \
  lhs = std::move(tmp).value()
#define KIV_CONCAT(a, b) KIV_CONCAT_I(a, b)
#define KIV_CONCAT_I(a, b) a##b

// Returns from the enclosing function when an Error expression holds an error.
#define KIV_RETURN_IF_ERROR(expr)        \
  do {                                   \
    ::base::Error kiv_err_ = (expr);     \
    if (kiv_err_) return kiv_err_;       \
  } while (0)
