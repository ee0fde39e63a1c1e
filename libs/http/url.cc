#include "libs/http/url.h"

#include "libs/base/format.h"

namespace http {
namespace {

enum class Mode { kPath, kPathSegment, kQueryComponent, kFragment };

bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsUnreserved(c)) return false;
  switch (c) {
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?':
    case '@':
      switch (mode) {
        case Mode::kPath: return c == '?';
        case Mode::kPathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::kQueryComponent: return true;
        case Mode::kFragment: return false;
      }
      break;
    default:
      break;
  }
  if (mode == Mode::kFragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c == ' ' && mode == Mode::kQueryComponent) {
      out.push_back('+');
    } else if (ShouldEscape(c, mode)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

base::Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, 3);
        return base::Errorf("invalid URL escape %q", std::string(bad));
      }
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else if (c == '+' && mode == Mode::kQueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Whether s is a valid encoding of some path: only bytes that need no escaping, the sub-delims
// Go lets stand, and escapes.
bool ValidEncoded(std::string_view s) {
  for (unsigned char c : s) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        continue;
      default:
        if (ShouldEscape(c, Mode::kPath)) return false;
    }
  }
  return true;
}

bool HasControlByte(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Splits "scheme:rest"; an empty scheme when the text does not start with one.
base::Result<std::pair<std::string, std::string_view>> SplitScheme(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::pair<std::string, std::string_view>{"", s};
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::New("missing protocol scheme");
      std::string scheme(s.substr(0, i));
      for (char& ch : scheme) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      }
      return std::pair<std::string, std::string_view>{scheme, s.substr(i + 1)};
    }
    break;
  }
  return std::pair<std::string, std::string_view>{"", s};
}

base::Result<URL> Parse(std::string_view raw, bool via_request) {
  if (HasControlByte(raw)) return base::New("net/url: invalid control character in URL");
  if (raw.empty() && via_request) return base::New("empty url");
  URL u;
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  KIV_ASSIGN_OR_RETURN(auto split, SplitScheme(raw));
  u.scheme = std::move(split.first);
  std::string_view rest = split.second;
  if (rest.size() > 0 && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("/")) {
    if (via_request) return base::New("invalid URI for request");
    if (!u.scheme.empty()) {
      // An opaque URL such as "mailto:x"; kept whole as the path.
      u.path = std::string(rest);
      return u;
    }
    // A relative reference: a colon in the first segment would read as a scheme.
    size_t colon = rest.find(':');
    size_t slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return base::New("first path segment in URL cannot contain colon");
    }
  }
  if ((!u.scheme.empty() || !via_request) && rest.starts_with("//") && !rest.starts_with("///")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.user = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    KIV_ASSIGN_OR_RETURN(u.host, Unescape(authority, Mode::kPath));
  } else if (!u.scheme.empty() && rest.starts_with("///")) {
    rest = rest.substr(2);
  }
  KIV_RETURN_IF_ERROR(u.SetEscapedPath(rest));
  return u;
}

}  // namespace

std::string Values::Get(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() || it->second.empty() ? std::string() : it->second.front();
}

bool Values::Has(std::string_view key) const { return values_.find(key) != values_.end(); }

void Values::Set(std::string key, std::string value) {
  values_[std::move(key)] = {std::move(value)};
}

void Values::Add(std::string key, std::string value) {
  values_[std::move(key)].push_back(std::move(value));
}

void Values::Del(std::string_view key) {
  auto it = values_.find(key);
  if (it != values_.end()) values_.erase(it);
}

std::string Values::Encode() const {
  std::string out;
  for (const auto& [key, values] : values_) {
    std::string k = QueryEscape(key);
    for (const std::string& v : values) {
      if (!out.empty()) out.push_back('&');
      out += k;
      out.push_back('=');
      out += QueryEscape(v);
    }
  }
  return out;
}

ParsedQuery ParseQuery(std::string_view query) {
  ParsedQuery result;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      if (!result.error) result.error = base::New("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    base::Result<std::string> key = QueryUnescape(pair.substr(0, eq));
    base::Result<std::string> value = QueryUnescape(
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key.ok() || !value.ok()) {
      if (!result.error) result.error = key.ok() ? value.error() : key.error();
      continue;
    }
    result.values.Add(std::move(key).value(), std::move(value).value());
  }
  return result;
}

std::string URL::EscapedPath() const {
  if (!raw_path.empty() && ValidEncoded(raw_path)) {
    base::Result<std::string> p = Unescape(raw_path, Mode::kPath);
    if (p.ok() && *p == path) return raw_path;
  }
  if (path == "*") return "*";
  return Escape(path, Mode::kPath);
}

base::Error URL::SetEscapedPath(std::string_view escaped) {
  KIV_ASSIGN_OR_RETURN(std::string p, Unescape(escaped, Mode::kPath));
  path = std::move(p);
  if (Escape(path, Mode::kPath) == escaped) {
    raw_path.clear();
  } else {
    raw_path = std::string(escaped);
  }
  return base::Error();
}

std::string URL::RequestURI() const {
  std::string out = EscapedPath();
  if (out.empty()) out = "/";
  if (force_query || !raw_query.empty()) {
    out.push_back('?');
    out += raw_query;
  }
  return out;
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out.push_back(':');
  }
  if (!scheme.empty() || !host.empty() || !user.empty()) {
    if (!host.empty() || !path.empty() || !user.empty()) out += "//";
    if (!user.empty()) {
      out += user;
      out.push_back('@');
    }
    out += host;
  }
  std::string p = EscapedPath();
  if (!p.empty() && p.front() != '/' && !host.empty()) out.push_back('/');
  out += p;
  if (force_query || !raw_query.empty()) {
    out.push_back('?');
    out += raw_query;
  }
  if (!fragment.empty()) {
    out.push_back('#');
    out += Escape(fragment, Mode::kFragment);
  }
  return out;
}

std::string URL::Hostname() const {
  std::string_view h = host;
  if (h.starts_with("[")) {
    size_t close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? h.npos : close - 1));
  }
  return std::string(h.substr(0, h.find(':')));
}

std::string URL::Port() const {
  std::string_view h = host;
  if (h.starts_with("[")) {
    size_t close = h.find(']');
    if (close == std::string_view::npos) return "";
    h = h.substr(close + 1);
  }
  size_t colon = h.find(':');
  return colon == std::string_view::npos ? "" : std::string(h.substr(colon + 1));
}

base::Result<URL> ParseURL(std::string_view text) {
  size_t hash = text.find('#');
  base::Result<URL> u = Parse(text.substr(0, hash), false);
  if (!u.ok() || hash == std::string_view::npos) return u;
  KIV_ASSIGN_OR_RETURN(u->fragment, Unescape(text.substr(hash + 1), Mode::kFragment));
  return u;
}

base::Result<URL> ParseRequestURI(std::string_view text) { return Parse(text, true); }

std::string PathEscape(std::string_view s) { return Escape(s, Mode::kPathSegment); }
std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQueryComponent); }
base::Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, Mode::kPathSegment); }
base::Result<std::string> QueryUnescape(std::string_view s) {
  return Unescape(s, Mode::kQueryComponent);
}

bool HasControlByte(std::string_view path) {
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace http
