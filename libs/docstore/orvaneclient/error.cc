/*
 * Formats the back end's error text from the operation and its cause, and builds such errors with
 * "orvaneclient." put before the operation name.
 */
#include "libs/docstore/orvaneclient/error.h"

#include "libs/base/format.h"

namespace orvaneclient {

std::string Error::Message() const {
  return base::Sprintf("operation '%s' failed: %s", Op, Err.Message());
}

base::Error NewError(const std::string& operation, base::Error cause) {
  return base::Make<Error>("orvaneclient." + operation, std::move(cause));
}

}  // namespace orvaneclient
