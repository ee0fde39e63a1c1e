/*
 * Parses a URL only far enough to accept or reject it and to pull out the scheme and the
 * host[:port] authority. ParseURL cuts off the fragment. Parse rejects control characters, finds
 * the scheme, drops the query and splits off the authority. CheckEscapes then checks the %-escapes
 * of each piece, with extra character rules for hosts.
 */
#include "internal/config/url.h"

#include <cctype>

#include "libs/base/format.h"

namespace kiv::config {
namespace {

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
}

// Checks the %-escapes of s; in a host name also the characters allowed there.
base::Error CheckEscapes(std::string_view s, bool host) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two hex digits must follow '%'. A cut-off escape such as "%4" at the end fails, and the
      // message quotes whatever of the three characters exists.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return base::Errorf("invalid URL escape %q", s.substr(i, 3));
      }
      // In a host, only escapes of bytes 0x80 and up pass, plus %25; "%41" fails because its first
      // digit is below 8.
      if (host && HexValue(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return base::Errorf("invalid URL escape %q", s.substr(i, 3));
      }
      i += 2;
      continue;
    }
    // Paths and user information get only the escape check; in hosts, raw bytes from 0x80 up also
    // pass.
    if (!host || static_cast<unsigned char>(c) >= 0x80) continue;
    if (std::isalnum(static_cast<unsigned char>(c))) continue;
    if (std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos) continue;
    return base::Errorf("invalid character %q in host name", std::string(1, c));
  }
  return base::Error();
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c))) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos) return false;
  }
  return true;
}

base::Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // rfind is used, so the port check reads what follows the last ']': "[::1]:8080" gives
    // ":8080".
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return base::New("missing ']' in host");
    std::string_view port = host.substr(close + 1);
    if (!ValidOptionalPort(port)) return base::Errorf("invalid port %q after host", port);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    // Without brackets, the last ':' starts the port, so "host:80a" fails while "host:" passes
    // with an empty number.
    std::string_view port = host.substr(colon);
    if (!ValidOptionalPort(port)) return base::Errorf("invalid port %q after host", port);
  }
  KIV_RETURN_IF_ERROR(CheckEscapes(host, true));
  return std::string(host);
}

base::Result<URLParts> Parse(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return base::New("net/url: invalid control character in URL");
    }
  }
  URLParts parts;
  std::string_view rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::New("missing protocol scheme");
      parts.scheme = std::string(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    break;
  }
  for (char& c : parts.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  rest = rest.substr(0, rest.find('?'));

  if (!rest.starts_with("/")) {
    // With a scheme but no leading slash, as in "mailto:x", the rest is opaque and host stays
    // empty.
    if (!parts.scheme.empty()) return parts;  // opaque: no authority
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return base::New("first path segment in URL cannot contain colon");
    }
  }
  if ((!parts.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    // The last '@' ends the user information, so an earlier '@' stays part of it.
    size_t at = authority.rfind('@');
    KIV_ASSIGN_OR_RETURN(
        parts.host, ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1)));
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!ValidUserinfo(userinfo)) return base::New("net/url: invalid userinfo");
      KIV_RETURN_IF_ERROR(CheckEscapes(userinfo, false));
    }
  }
  KIV_RETURN_IF_ERROR(CheckEscapes(rest, false));
  return parts;
}

}  // namespace

base::Result<URLParts> ParseURL(std::string_view raw) {
  size_t hash = raw.find('#');
  std::string_view without_fragment = raw.substr(0, hash);
  base::Result<URLParts> parts = Parse(without_fragment);
  // Parse errors quote the input without its fragment; a bad escape in the fragment quotes the
  // whole input.
  if (!parts.ok()) return base::Errorf("parse %q: %v", without_fragment, parts.error());
  if (hash != std::string_view::npos) {
    if (base::Error err = CheckEscapes(raw.substr(hash + 1), false)) {
      return base::Errorf("parse %q: %v", raw, err);
    }
  }
  return parts;
}

}  // namespace kiv::config
