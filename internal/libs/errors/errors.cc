/*
 * Builds the operation error's text by putting the quoted operation name before the cause's
 * message, and provides the helpers that create one or wrap an existing error in place.
 */
#include "internal/libs/errors/errors.h"

namespace kiv::errors {

std::string Error::Message() const {
  std::string text = "operation '";
  text += Op;
  text += "': ";
  text += Err.Message();
  return text;
}

base::Error New(std::string_view op, base::Error cause) {
  return base::Make<Error>(std::string(op), std::move(cause));
}

void Wrap(std::string_view op, base::Error* err) {
  if (*err) *err = New(op, std::move(*err));
}

}  // namespace kiv::errors
