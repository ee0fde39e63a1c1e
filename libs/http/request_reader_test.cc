#include "libs/http/request_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "libs/http/body.h"

namespace http {
namespace {

// Feeds `wire` in pieces of `piece` bytes, keeping what the reader leaves, as a connection does.
// Returns the body of the one request, or the failure text.
std::string ReadInPieces(const std::string& wire, size_t piece) {
  RequestReader reader({.max_header_bytes = 4096, .max_body_bytes = 8192});
  std::string pending;
  for (size_t at = 0; at < wire.size(); at += piece) {
    pending += wire.substr(at, piece);
    RequestReader::Progress p = reader.Feed(pending);
    pending.erase(0, p.consumed);
    if (p.state == RequestReader::State::kFailed) return "failed: " + std::string(reader.failure());
    if (p.state == RequestReader::State::kDone) {
      Request r;
      bool keep_alive = false;
      if (std::string refused = reader.Take(&r, &keep_alive); !refused.empty()) return refused;
      base::Result<std::string> body = ReadAll(*r.body);
      return body.ok() ? *body : "unreadable body";
    }
  }
  return "incomplete";
}

TEST(RequestReaderTest, ChunkedBodyArrivingByteByByte) {
  const std::string head = "POST /u HTTP/1.1\r\nHost: kiv\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  } cases[] = {
      {"empty", "0\r\n\r\n", ""},
      {"trailer", "0\r\nX-Trace: 1\r\n\r\n", ""},
      {"one chunk", "3\r\nabc\r\n0\r\n\r\n", "abc"},
      {"extension and trailer", "2;ext=1\r\nab\r\n1\r\nc\r\n0;last\r\nX-T: v\r\n\r\n", "abc"},
  };
  for (const Case& c : cases) {
    for (size_t piece : {1, 2, 3, 7}) {
      EXPECT_EQ(ReadInPieces(head + c.body, piece), c.want) << c.name << ", pieces of " << piece;
    }
  }
}

TEST(RequestReaderTest, UnfinishedTrailerArrivingByteByByteStaysIncomplete) {
  // A trailer line that never ends: the reader waits (bounded by its line limit), never aborts.
  const std::string wire =
      "POST /u HTTP/1.1\r\nHost: kiv\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T\xb9\xb9\xb9\r\n";
  EXPECT_EQ(ReadInPieces(wire, 1), "incomplete");
}

}  // namespace
}  // namespace http
