/*
 * Parses an HTTP response through Beast's basic parser with its own callbacks. ParseHead writes
 * the status, reason, version and header fields into outputs the caller passes, and ParseBody
 * copies body bytes, chunked or not, straight into a caller's buffer. The output pointers for the
 * header and the written count are set only around each put and cleared after it. Put turns
 * Beast's codes into errors with readable messages, and End decides whether the end of input was
 * acceptable.
 */
#include "libs/http/response_parser.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include <boost/beast/http/error.hpp>

#include "libs/base/format.h"

namespace http {
namespace {

namespace bhttp = boost::beast::http;

// An oversized head gets its own message; any other head failure carries Beast's text.
base::Error HeadError(const boost::beast::error_code& ec) {
  if (ec == bhttp::error::header_limit) return base::New("net/http: response header too large");
  return base::Errorf("malformed HTTP response: %s", ec.message());
}

base::Error BodyError(const boost::beast::error_code& ec) {
  // partial_message means the input ended before the body did.
  if (ec == bhttp::error::partial_message) return base::New("unexpected EOF");
  if (ec == bhttp::error::bad_chunk || ec == bhttp::error::bad_chunk_extension) {
    return base::New("malformed chunked encoding");
  }
  return base::Errorf("malformed HTTP response body: %s", ec.message());
}

}  // namespace

ResponseParser::ResponseParser(uint32_t max_head_bytes, bool head) {
  header_limit(max_head_bytes);
  // skip(head) tells the parser that no body follows the head, as for an answer to HEAD.
  body_limit(boost::none);  // see the header: bodies stream, their readers bound them
  skip(head);
}

std::optional<uint64_t> ResponseParser::content_length() const {
  boost::optional<uint64_t> n = basic_parser::content_length();
  if (!n) return std::nullopt;
  return *n;
}

base::Result<size_t> ResponseParser::Put(std::string_view in, bool in_head) {
  boost::beast::error_code ec;
  size_t n = 0;
  try {
    n = put(boost::asio::const_buffer(in.data(), in.size()), ec);
  } catch (const std::exception& e) {  // the callbacks allocate
    return base::Errorf("http: reading response: %s", std::string(e.what()));
  }
  // The rest of the input is an unfinished line. In the body that is a chunk-size line or trailer
  // that could grow without end, so more than kMaxChunkHead waiting bytes are refused; the head is
  // bounded by header_limit.
  if (ec == bhttp::error::need_more) {
    if (!in_head && in.size() - n > kMaxChunkHead) {
      return base::New("malformed chunked encoding: chunk header or trailer too long");
    }
    return n;
  }
  // need_buffer means the output span is full: the bytes taken so far are returned, and the caller
  // feeds the rest with fresh space.
  if (ec == bhttp::error::need_buffer) return n;
  if (ec) return in_head ? HeadError(ec) : BodyError(ec);
  return n;
}

base::Result<size_t> ResponseParser::ParseHead(std::string_view in, int* status_code,
                                               std::string* reason, int* version,
                                               Header* header) {
  status_code_ = status_code;
  reason_ = reason;
  version_ = version;
  header_ = header;
  base::Result<size_t> n = Put(in, true);
  header_ = nullptr;
  // Until now the parser stops at the end of the head, so no body bytes reach on_body_impl while
  // no output span is set.
  if (n.ok() && is_header_done()) eager(true);  // the body is parsed as far as the input goes
  return n;
}

base::Result<size_t> ResponseParser::ParseBody(std::string_view in, std::span<char> out,
                                               size_t* written) {
  // Input after a finished message is left unconsumed.
  if (is_done()) return size_t{0};
  out_ = out;
  written_ = written;
  base::Result<size_t> n = Put(in, false);
  written_ = nullptr;
  return n;
}

base::Error ResponseParser::End() {
  // No byte at all is an unexpected EOF; otherwise put_eof lets Beast judge, ending a body read to
  // close but failing a head, or a declared-length or chunked body, cut short.
  if (!got_some()) return base::New("unexpected EOF");
  if (is_done()) return base::Error();
  boost::beast::error_code ec;
  put_eof(ec);
  if (ec) return is_header_done() ? BodyError(ec) : HeadError(ec);
  return base::Error();
}

void ResponseParser::on_response_impl(int code, BeastView reason, int version,
                                      boost::beast::error_code&) {
  *status_code_ = code;
  reason_->assign(reason.data(), reason.size());
  *version_ = version;
}

void ResponseParser::on_field_impl(bhttp::field, BeastView name, BeastView value,
                                   boost::beast::error_code&) {
  // Trailer fields arrive here too, after the head: they are read and dropped.
  if (header_ != nullptr) header_->Add(std::string_view(name), std::string(value));
}

size_t ResponseParser::on_body_impl(BeastView body, boost::beast::error_code& ec) {
  // Copies what fits; with no space left, need_buffer stops Beast, which keeps the rest for a
  // later call.
  const size_t space = out_.size() - *written_;
  if (space == 0) {
    ec = bhttp::error::need_buffer;
    return 0;
  }
  const size_t n = std::min(space, body.size());
  std::memcpy(out_.data() + *written_, body.data(), n);
  *written_ += n;
  return n;
}

size_t ResponseParser::on_chunk_body_impl(uint64_t, BeastView body,
                                          boost::beast::error_code& ec) {
  // Chunk data goes the same way as plain body bytes; the chunk's declared size is not needed
  // here.
  return on_body_impl(body, ec);
}

}  // namespace http
