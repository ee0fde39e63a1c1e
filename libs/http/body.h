// Body: a readable byte stream carrying a request or response body, and helpers over it.
//
// Read fills up to `buf.size()` bytes and returns how many; 0 means the end of the body. A body is
// read by one thread at a time. Close releases what the body holds; reading after Close returns
// the end (or an error for a stream that was cut).
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "libs/base/result.h"

namespace http {

class Body {
 public:
  virtual ~Body() = default;
  virtual base::Result<size_t> Read(std::span<char> buf) = 0;
  virtual void Close() {}
};

// A body over bytes held in memory.
class StringBody final : public Body {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(std::span<char> buf) override;
  // The bytes not read yet.
  std::string_view Remaining() const { return std::string_view(data_).substr(offset_); }

 private:
  std::string data_;
  size_t offset_ = 0;
};

std::shared_ptr<Body> NoBody();
std::shared_ptr<Body> MakeStringBody(std::string data);

// Reads a body to its end.
base::Result<std::string> ReadAll(Body& body);

// The error a size-limited read returns once more than the limit was offered:
// "http: request body too large".
const base::Error& ErrBodyTooLarge();

// Reads at most `limit` bytes; fails with ErrBodyTooLarge when the body holds more.
base::Result<std::string> ReadAllLimited(Body& body, size_t limit);

}  // namespace http
