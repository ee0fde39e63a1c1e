#include "libs/http/request_reader.h"

#include <boost/beast/http.hpp>
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>

#include "libs/base/ascii.h"
#include "libs/http/body.h"
#include "libs/http/url.h"

namespace http {

namespace bhttp = boost::beast::http;

namespace {

// The longest unfinished line the parser may leave waiting in the body: a chunk-size line with
// its extensions.
constexpr size_t kMaxChunkLine = 4096;

// Beast's chunked-body parser, once it has seen the last chunk's size line and waits for the
// trailer, expects to be given that line again with at least this many bytes (it asserts so); any
// complete end of a chunked body ("0\r\n\r\n") has them, so fewer bytes are held back until more
// arrive.
constexpr size_t kMinChunkedInput = 5;

constexpr char kBadRequest[] = "400 Bad Request";

// A Transfer-Encoding must end in "chunked"; otherwise the end of the body is unknown and the
// bytes after the head could be read as a request of their own.
bool FramingValid(const bhttp::request<bhttp::string_body>& msg) {
  auto it = msg.find(bhttp::field::transfer_encoding);
  if (it == msg.end()) return true;
  std::string_view te = it->value();
  size_t comma = te.rfind(',');
  std::string_view last = comma == std::string_view::npos ? te : te.substr(comma + 1);
  while (!last.empty() && (last.front() == ' ' || last.front() == '\t')) last.remove_prefix(1);
  while (!last.empty() && (last.back() == ' ' || last.back() == '\t')) last.remove_suffix(1);
  return base::EqualFoldASCII(last, "chunked");
}

}  // namespace

class RequestReader::Parser {
 public:
  bhttp::request_parser<bhttp::string_body> p;
};

RequestReader::RequestReader(Limits limits) : limits_(limits) {}

RequestReader::~RequestReader() = default;

void RequestReader::Reset() {
  parser_.reset();
  failure_ = "";
  checked_framing_ = false;
  continue_checked_ = false;
}

// The parser exists from the first byte of a request to the next Reset, so that a connection
// waiting for its next request holds none.
RequestReader::Parser& RequestReader::parser() {
  if (!parser_) {
    parser_ = std::make_unique<Parser>();
    auto& p = parser_->p;
    p.header_limit(
        static_cast<std::uint32_t>(std::min<size_t>(limits_.max_header_bytes, UINT32_MAX)));
    p.body_limit(limits_.max_body_bytes);
    p.eager(true);
  }
  return *parser_;
}

void RequestReader::Fail(const char* text) { failure_ = text; }

RequestReader::Progress RequestReader::Feed(std::string_view in) {
  auto& p = parser().p;
  Progress out;
  while (out.consumed < in.size()) {
    if (p.is_header_done() && p.chunked() && in.size() - out.consumed < kMinChunkedInput) break;
    boost::system::error_code ec;
    size_t n = 0;
    // Beast's field storage throws for a field too long for it (std::length_error), and any
    // allocation may fail; neither may end the process.
    try {
      n = p.put(boost::asio::buffer(in.data() + out.consumed, in.size() - out.consumed), ec);
    } catch (const std::length_error&) {
      ec = bhttp::error::header_limit;
    } catch (const std::exception&) {
      ec = bhttp::error::bad_value;
    }
    out.consumed += n;
    if (ec == bhttp::error::need_more) break;
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        Fail("431 Request Header Fields Too Large");
      } else if (ec == bhttp::error::body_limit) {
        Fail("413 Request Entity Too Large");
      } else {
        Fail(kBadRequest);
      }
      out.state = State::kFailed;
      return out;
    }
    if (!checked_framing_ && p.is_header_done()) {
      checked_framing_ = true;
      if (!FramingValid(p.get())) {
        Fail(kBadRequest);
        out.state = State::kFailed;
        return out;
      }
    }
    if (p.is_done()) {
      out.state = State::kDone;
      return out;
    }
    if (n == 0) break;
  }
  // What the parser left waiting is an unfinished line: the head (bounded by the header limit)
  // or, in the body, a chunk-size line that must not grow without end.
  if (p.is_header_done() && in.size() - out.consumed > kMaxChunkLine) {
    Fail(kBadRequest);
    out.state = State::kFailed;
  }
  return out;
}

bool RequestReader::TakeContinue() {
  auto& p = parser().p;
  if (continue_checked_ || !p.is_header_done() || p.is_done()) return false;
  continue_checked_ = true;
  return p.get().version() >= 11 &&
         base::EqualFoldASCII(p.get()[bhttp::field::expect], "100-continue");
}

std::string RequestReader::Take(Request* r, bool* keep_alive) {
  auto& p = parser().p;
  auto& msg = p.get();
  r->method = std::string(msg.method_string());
  r->request_uri = std::string(msg.target());
  base::Result<URL> url = ParseRequestURI(r->request_uri);
  if (!url.ok() || HasControlByte(url->path)) return kBadRequest;
  r->url = std::move(url).value();
  r->proto_major = 1;
  r->proto_minor = msg.version() == 10 ? 0 : 1;
  r->proto = r->proto_minor == 0 ? "HTTP/1.0" : "HTTP/1.1";
  bool has_host = false;
  for (const auto& field : msg) {
    if (field.name() == bhttp::field::host) {
      if (has_host) return "400 Bad Request: too many Host headers";
      has_host = true;
      r->host = std::string(field.value());
      continue;
    }
    r->header.Add(field.name_string(), std::string(field.value()));
  }
  if (!has_host && r->proto_minor == 1) return "400 Bad Request: missing required Host header";
  if (r->host.empty()) r->host = r->url.host;
  std::string body = std::move(msg.body());
  r->content_length = static_cast<int64_t>(body.size());
  if (!body.empty()) r->body = MakeStringBody(std::move(body));
  *keep_alive = p.keep_alive();
  parser_.reset();  // the request owns all it needs; the handler may take long
  return "";
}

}  // namespace http
