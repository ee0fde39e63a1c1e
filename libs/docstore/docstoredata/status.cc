/*
 * Turns canonical codes into names and statuses into errors and back: Err wraps a non-OK status in
 * a StatusError, whose Message formats the code name and message, and StatusFromError recovers a
 * status from the error itself, then from a wrapped StatusError, and otherwise falls back to
 * kUnknown.
 */
#include "libs/docstore/docstoredata/status.h"

#include <array>
#include <string_view>

namespace docstoredata {

std::string CodeName(Code code) {
  static constexpr std::array<std::string_view, 17> kNames = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  // The code's number indexes kNames, whose order follows the enum numbers 0 to 16; e.g. 5 gives
  // "NotFound" and 17 gives "Code(17)".
  auto n = static_cast<uint32_t>(code);
  if (n < kNames.size()) return std::string(kNames[n]);
  return "Code(" + std::to_string(n) + ")";
}

base::Error Status::Err() const {
  if (code == Code::kOK) return base::Error();
  return base::Make<StatusError>(*this);
}

std::string StatusError::Message() const {
  return base::Sprintf("rpc error: code = %s desc = %s", CodeName(status_.code), status_.message);
}

base::Error NewStatusError(Code code, std::string message) {
  return Status{code, std::move(message)}.Err();
}

Status StatusFromError(const base::Error& err) {
  if (!err) return Status{};
  if (auto* own = dynamic_cast<const StatusError*>(err.get())) return own->status();
  if (auto inner = base::As<StatusError>(err)) return Status{inner->code(), err.Message()};
  return Status{Code::kUnknown, err.Message()};
}

Code CodeOf(const base::Error& err) { return StatusFromError(err).code; }

}  // namespace docstoredata
