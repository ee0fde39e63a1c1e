// The operation error: an error that names the operation that failed and carries its cause.
//
// Its text is "operation '<op>': <cause text>"; unwrapping it yields the cause, so base::Is and
// base::As see through it. Operations wrap their failures exactly once with their own name:
//
//   base::Error Server::Start() {
//     base::Error err = StartImpl();
//     errors::Wrap("server.Start", &err);
//     return err;
//   }
//
// Thread safety: the functions are pure; an operation error is immutable once made.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "libs/base/error.h"
#include "libs/base/format.h"
#include "libs/base/result.h"

namespace kiv::errors {

// The error type; find it in a chain with base::As<errors::Error>.
class Error final : public base::ErrorObject {
 public:
  Error(std::string op, base::Error err) : Op(std::move(op)), Err(std::move(err)) {}

  std::string Message() const override;
  base::Error Unwrap() const override { return Err; }

  const std::string Op;   // name of the failed operation
  const base::Error Err;  // the cause
};

// An operation error with the given name and cause.
base::Error New(std::string_view op, base::Error cause);

// An operation error whose cause is formatted like base::Errorf; a %w argument stays reachable.
// Call it qualified (errors::Errorf): unqualified, argument-dependent lookup may pick
// base::Errorf for arguments of base types.
template <typename... Args>
base::Error Errorf(std::string_view op, std::string_view format, const Args&... args) {
  return New(op, base::Errorf(format, args...));
}

// Replaces *err by the operation error around it when it holds an error; leaves success alone.
void Wrap(std::string_view op, base::Error* err);

// As above, for a result: a failed result gets its error wrapped, a value stays as it is.
template <typename T>
void Wrap(std::string_view op, base::Result<T>* result) {
  if (!result->ok()) *result = New(op, result->error());
}

}  // namespace kiv::errors
