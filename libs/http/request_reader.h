// RequestReader: turns the bytes of an HTTP/1.1 connection into requests, one at a time, within
// the server's limits. Input is fed as it arrives; the reader takes what it can and says whether
// the request is complete, needs more, or must be refused with which status. Nothing a peer sends
// makes it throw: oversized fields are 431, bodies over the limit 413, anything malformed 400,
// and an unfinished line in the body (a chunk-size line with endless extensions) is bounded.
//
// Thread safety: one reader per connection, used by one thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "libs/http/request.h"

namespace http {

class RequestReader {
 public:
  struct Limits {
    size_t max_header_bytes = 1 << 20;
    size_t max_body_bytes = 64 << 20;
  };
  enum class State { kNeedMore, kDone, kFailed };
  struct Progress {
    size_t consumed = 0;  // bytes of the input taken; the rest belongs to later calls
    State state = State::kNeedMore;
  };

  explicit RequestReader(Limits limits);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Forgets the current request (and frees its parser) and waits for the next one's first byte.
  void Reset();
  // Parses from `in`. After kDone call Take; after kFailed, failure() names the status.
  Progress Feed(std::string_view in);
  // The head is complete and its "Expect: 100-continue" (HTTP/1.1) waits for an interim answer;
  // true once per request.
  bool TakeContinue();
  // The status line text to refuse the request with, as "431 Request Header Fields Too Large".
  std::string_view failure() const { return failure_; }

  // Builds the complete request (method, target, header, Host, body). Returns "" or the status
  // text to refuse it with ("400 Bad Request: missing required Host header"). `keep_alive` says
  // whether the client lets the connection go on after the response. The parser is freed then.
  std::string Take(Request* r, bool* keep_alive);

 private:
  class Parser;
  void Fail(const char* text);
  // The current request's parser, made on first use.
  Parser& parser();

  const Limits limits_;
  std::unique_ptr<Parser> parser_;
  const char* failure_ = "";
  bool checked_framing_ = false;
  bool continue_checked_ = false;
};

}  // namespace http
