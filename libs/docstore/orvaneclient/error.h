// Error: the back end's error, naming the failed operation and its cause.
//
// Its text is "operation '<Op>' failed: <cause>", with Op "orvaneclient." and the operation's
// name. The cause stays reachable (a status error of the canonical code set may stand there, and
// docstoredata::StatusFromError finds it through this error).
//
// Thread safety: immutable once made.
#pragma once

#include <string>
#include <utility>

#include "libs/base/error.h"

namespace orvaneclient {

class Error : public base::ErrorObject {
 public:
  Error(std::string op, base::Error err) : Op(std::move(op)), Err(std::move(err)) {}

  std::string Message() const override;
  base::Error Unwrap() const override { return Err; }

  const std::string Op;
  const base::Error Err;
};

// An Error with Op "orvaneclient." + operation and the cause.
base::Error NewError(const std::string& operation, base::Error cause);

}  // namespace orvaneclient
