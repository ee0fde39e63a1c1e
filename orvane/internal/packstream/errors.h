// The failure types of PackStream encoding and decoding.
//
// OverflowError: a value too large to encode. UnpackError: malformed input. IoError: the message
// ended before the value did ("IO error"). All are immutable error objects; any thread may read
// them.
#pragma once

#include <string>

#include "libs/base/error.h"

namespace orvane::packstream {

class OverflowError : public base::ErrorObject {
 public:
  explicit OverflowError(std::string msg) : msg_(std::move(msg)) {}
  std::string Message() const override { return msg_; }

 private:
  std::string msg_;
};

class UnpackError : public base::ErrorObject {
 public:
  explicit UnpackError(std::string msg) : msg_(std::move(msg)) {}
  std::string Message() const override { return msg_; }

 private:
  std::string msg_;
};

class IoError : public base::ErrorObject {
 public:
  std::string Message() const override { return "IO error"; }
};

// The shared IoError value; reading a truncated message costs no allocation.
const base::Error& IoFailure();

}  // namespace orvane::packstream
