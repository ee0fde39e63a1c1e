// Status errors: errors that carry a code of the gRPC canonical code set and a message.
//
// A status error's text is "rpc error: code = <code name> desc = <message>". It may stand as the
// cause of other errors; StatusFromError and CodeOf find it through wrapping errors and inside
// aggregates (the first member that carries a status decides).
//
// Thread safety: immutable values; every function is pure.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "libs/base/error.h"
#include "libs/base/format.h"

namespace docstoredata {

// The canonical codes, with their numbers.
enum class Code : uint32_t {
  kOK = 0,
  kCanceled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// "OK", "Canceled", "Unknown", "InvalidArgument", ..., "NotFound", ...; "Code(<n>)" for numbers
// outside the set.
std::string CodeName(Code code);

// One status: a code and a message. Used as is in the Status list of BatchWriteResponse.
struct Status {
  Code code = Code::kOK;
  std::string message;

  // The status as an error; no error for kOK.
  base::Error Err() const;
};

class StatusError : public base::ErrorObject {
 public:
  explicit StatusError(Status status) : status_(std::move(status)) {}
  std::string Message() const override;
  const Status& status() const { return status_; }
  Code code() const { return status_.code; }

 private:
  Status status_;
};

// A status error with code and message; no error for kOK.
base::Error NewStatusError(Code code, std::string message);

// As NewStatusError with a formatted message (base::Sprintf verbs).
template <typename... Args>
base::Error StatusErrorf(Code code, std::string_view format, const Args&... args) {
  return NewStatusError(code, base::Sprintf(format, args...));
}

// The status derived from an error: a status error gives its own status; an error that wraps one
// gives its code with the whole error's text as message; any other error gives kUnknown with its
// text; no error gives kOK with an empty message.
Status StatusFromError(const base::Error& err);

// StatusFromError(err).code.
Code CodeOf(const base::Error& err);

}  // namespace docstoredata
