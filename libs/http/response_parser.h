// ResponseParser: reads one HTTP/1.1 response, head and body, from the bytes a client connection
// received, on Beast's parser. The head's fields go straight into a Response's Header and body
// bytes straight into the reader's buffer, so nothing is stored twice.
//
// The head is bounded by `max_head_bytes`; after the head, a chunk-size line or trailer
// section that does not end within kMaxChunkHead bytes fails. Bodies have no size limit here:
// they stream, and callers that hold them bound them. Malformed framing (a bad chunk, a
// Content-Length that does not parse or repeats with another value, Content-Length beside
// chunked) and header fields whose names are not tokens or whose values hold control bytes fail
// the response. Every error, and any exception the parser's callbacks throw, comes back as a
// value.
//
// Thread safety: none; one parser belongs to one response and its reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>

#include "libs/base/result.h"
#include "libs/http/header.h"

namespace http {

class ResponseParser final : private boost::beast::http::basic_parser<false> {
 public:
  static constexpr size_t kMaxChunkHead = 64 * 1024;

  // `head`: the response to a HEAD request, which has no body whatever its head declares.
  ResponseParser(uint32_t max_head_bytes, bool head);

  // Parses the head from `in` into the outputs; returns the bytes consumed. The head is complete
  // once head_done(); until then the caller offers the same bytes again with more after them.
  base::Result<size_t> ParseHead(std::string_view in, int* status_code, std::string* reason,
                                 int* version, Header* header);
  bool head_done() const { return is_header_done(); }

  // Copies body bytes parsed from `in` into `out` and adds their count to *written; returns the
  // bytes of `in` consumed. Stops when `out` is full, the body ended (done()) or `in` holds no
  // more that can be parsed.
  base::Result<size_t> ParseBody(std::string_view in, std::span<char> out, size_t* written);
  // The connection ended: fine when the body is delimited by it, an error otherwise.
  base::Error End();

  bool done() const { return is_done(); }
  bool chunked() const { return basic_parser::chunked(); }
  // Whether the connection may carry another exchange after this one (version, Connection, and a
  // body that is not delimited by the end of the connection).
  bool keep_alive() const { return basic_parser::keep_alive(); }
  std::optional<uint64_t> content_length() const;

 private:
  base::Result<size_t> Put(std::string_view in, bool in_head);

  using BeastView = boost::beast::string_view;
  void on_request_impl(boost::beast::http::verb, BeastView, BeastView, int,
                       boost::beast::error_code&) override {}
  void on_response_impl(int code, BeastView reason, int version,
                        boost::beast::error_code& ec) override;
  void on_field_impl(boost::beast::http::field, BeastView name, BeastView value,
                     boost::beast::error_code& ec) override;
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<uint64_t>&, boost::beast::error_code&) override {}
  size_t on_body_impl(BeastView body, boost::beast::error_code& ec) override;
  void on_chunk_header_impl(uint64_t, BeastView, boost::beast::error_code&) override {}
  size_t on_chunk_body_impl(uint64_t, BeastView body, boost::beast::error_code& ec) override;
  void on_finish_impl(boost::beast::error_code&) override {}

  // Where the head goes while ParseHead runs.
  int* status_code_ = nullptr;
  std::string* reason_ = nullptr;
  int* version_ = nullptr;
  Header* header_ = nullptr;
  // Where body bytes go while ParseBody runs.
  std::span<char> out_;
  size_t* written_ = nullptr;
};

}  // namespace http
