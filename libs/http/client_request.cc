/*
 * Builds the wire form of a client request head, matches tokens in comma-separated header values,
 * and decides whether a failed request may be sent again. The functions keep no state of their
 * own.
 */
#include "libs/http/client_request.h"

#include "libs/base/ascii.h"

namespace http {
namespace {

// These methods get a Content-Length even when the body is empty, so a POST with no body goes out
// with "Content-Length: 0".
bool MethodWantsLength(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

// Methods that a server may receive twice with no more effect than once.
bool IdempotentMethod(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

}  // namespace

// Each field value is split on commas and each item is trimmed of spaces and tabs. So "keep-alive,
// Upgrade" holds the token "upgrade", but "keep-alive;upgrade" does not.
bool HasToken(const Header& h, std::string_view key, std::string_view token) {
  for (const std::string& value : h.Values(key)) {
    std::string_view rest(value);
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (base::EqualFoldASCII(item, token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// The body is always framed by Content-Length and never chunked, which is why any caller-supplied
// Content-Length and Transfer-Encoding are skipped. Host is skipped because it is written first,
// taken from req.host when that is set and otherwise from the URL.
std::string RequestHead(const Request& req, size_t body_size) {
  std::string head;
  head.reserve(256);
  head += req.method;
  head += ' ';
  head += req.url.RequestURI();
  head += " HTTP/1.1\r\nHost: ";
  head += req.host.empty() ? req.url.host : req.host;
  head += "\r\n";
  for (const auto& [key, values] : req.header) {
    if (key == "Host" || key == "Content-Length" || key == "Transfer-Encoding") continue;
    for (const std::string& value : values) {
      // A line break inside a value would start a header of the caller's choosing.
      if (value.find_first_of("\r\n") != std::string::npos) continue;
      head += key;
      head += ": ";
      head += value;
      head += "\r\n";
    }
  }
  // For a GET with no body, no length line is written at all.
  if (body_size > 0 || MethodWantsLength(req.method)) {
    head += "Content-Length: ";
    head += std::to_string(body_size);
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

bool MayRetryOnFreshConnection(std::string_view method, bool wrote_any) {
  return IdempotentMethod(method) || !wrote_any;
}

}  // namespace http
