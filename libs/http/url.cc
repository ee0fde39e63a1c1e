#include "libs/http/url.h"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/alnum_chars.hpp>
#include <boost/url/grammar/alpha_chars.hpp>
#include <boost/url/grammar/digit_chars.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <boost/url/rfc/sub_delim_chars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url_view.hpp>

#include "libs/base/ascii.h"
#include "libs/base/format.h"
#include "libs/base/hex.h"

namespace http {
namespace {

namespace urls = boost::urls;
using urls::grammar::lut_chars;

// The bytes each encoder leaves as they are (everything else becomes %XX): the unreserved ones,
// plus the reserved ones that have no special meaning in that part.
constexpr lut_chars kPathKeep = urls::unreserved_chars + "$&+,/:;=@";
constexpr lut_chars kPathSegmentKeep = urls::unreserved_chars + "$&+:=@";
constexpr lut_chars kQueryComponentKeep = urls::unreserved_chars;
constexpr lut_chars kFragmentKeep = urls::unreserved_chars + "$&+,/:;=?@!()*";

// Bytes RFC 3986 allows unescaped in a path, and in a query or fragment.
constexpr lut_chars kRFCPath = urls::pchars + '/';
constexpr lut_chars kRFCQuery = urls::pchars + "/?";

// The reason a text is not a valid %-encoding: the first bad escape.
base::Error BadEscape(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || base::HexValue(s[i + 1]) < 0 || base::HexValue(s[i + 2]) < 0) {
      return base::Errorf("invalid URL escape %q", s.substr(i, 3));
    }
    i += 2;
  }
  return base::Error();
}

base::Result<std::string> Decode(std::string_view s, bool plus_as_space) {
  boost::system::result<urls::pct_string_view> checked = urls::make_pct_string_view(s);
  if (checked.has_error()) {
    if (base::Error err = BadEscape(s)) return err;
    return base::Errorf("invalid URL escape in %q", s);
  }
  urls::encoding_opts opts;
  opts.space_as_plus = plus_as_space;
  return checked->decode(opts);
}

// The parts of a URL reference as RFC 3986 appendix B splits it. Only the boundaries are read
// here: the library validates every part.
struct Split {
  bool has_scheme = false;
  std::string_view scheme;
  bool has_authority = false;
  std::string_view authority;
  size_t tail = 0;  // where the path begins
};

Split SplitReference(std::string_view s) {
  Split split;
  size_t i = s.find_first_of(":/?#");
  if (i != std::string_view::npos && s[i] == ':') {
    split.has_scheme = true;
    split.scheme = s.substr(0, i);
    split.tail = i + 1;
  }
  if (s.substr(split.tail).starts_with("//")) {
    const size_t begin = split.tail + 2;
    const size_t end = std::min(s.find_first_of("/?#", begin), s.size());
    split.has_authority = true;
    split.authority = s.substr(begin, end - begin);
    split.tail = end;
  }
  return split;
}

// The path, query and fragment after the authority; a '#' is data on a request line.
struct Tail {
  std::string_view path;
  bool has_query = false;
  std::string_view query;
  bool has_fragment = false;
  std::string_view fragment;
};

Tail SplitTail(std::string_view tail, bool fragment_allowed) {
  Tail t;
  if (size_t hash = tail.find('#'); fragment_allowed && hash != std::string_view::npos) {
    t.has_fragment = true;
    t.fragment = tail.substr(hash + 1);
    tail = tail.substr(0, hash);
  }
  if (size_t q = tail.find('?'); q != std::string_view::npos) {
    t.has_query = true;
    t.query = tail.substr(q + 1);
    tail = tail.substr(0, q);
  }
  t.path = tail;
  return t;
}

// Clients send bytes that RFC 3986 reserves or forbids in paths and queries ("{z}" in a tile
// template, "|" and "[" that browsers do not escape, raw UTF-8), and other servers accept them.
// They are escaped before the library reads the text, so that the path, query and fragment are
// read as leniently as that, while the scheme and the authority are held to the RFC. A '%' is
// left as it is.
std::string EscapeForbidden(std::string_view s, const lut_chars& allowed) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '%' || allowed(c)) {
      out.push_back(c);
    } else {
      out.push_back('%');
      base::AppendHex(out, static_cast<unsigned char>(c), 2, true);
    }
  }
  return out;
}

bool ValidScheme(std::string_view s) {
  if (s.empty() || !urls::grammar::alpha_chars(s[0])) return false;
  constexpr lut_chars kSchemeChars = lut_chars(urls::grammar::alnum_chars) + "+-.";
  return urls::grammar::find_if_not(s.begin(), s.end(), kSchemeChars) == s.end();
}

bool ValidPort(std::string_view colon_port) {
  if (colon_port.empty()) return true;
  if (colon_port[0] != ':') return false;
  return urls::grammar::find_if_not(colon_port.begin() + 1, colon_port.end(),
                                    urls::grammar::digit_chars) ==
         colon_port.end();
}

// Why the library refused an authority, named after its first faulty part in the order host,
// port, user information.
base::Error DiagnoseAuthority(std::string_view authority) {
  const size_t at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (host.starts_with("[")) {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return base::New("missing ']' in host");
    if (!ValidPort(host.substr(close + 1))) {
      return base::Errorf("invalid port %q after host", host.substr(close + 1));
    }
    return base::Errorf("invalid IP address %q in host", host.substr(0, close + 1));
  }
  if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!ValidPort(host.substr(colon))) {
      return base::Errorf("invalid port %q after host", host.substr(colon));
    }
    host = host.substr(0, colon);
  }
  constexpr lut_chars kHostChars = urls::unreserved_chars + urls::sub_delim_chars;
  for (size_t i = 0; i < host.size(); ++i) {
    if (host[i] == '%') {
      if (base::Error err = BadEscape(host.substr(i, 3))) return err;
      i += 2;
    } else if (!kHostChars(host[i])) {
      return base::Errorf("invalid character %q in host name", host.substr(i, 1));
    }
  }
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    constexpr lut_chars kUserinfoChars = kHostChars + ":%";
    if (urls::grammar::find_if_not(userinfo.begin(), userinfo.end(), kUserinfoChars) !=
        userinfo.end()) {
      return base::New("net/url: invalid userinfo");
    }
    if (base::Error err = BadEscape(userinfo)) return err;
  }
  return base::Errorf("invalid authority %q", authority);
}

// Why the library refused `raw` (split as `split`).
base::Error Diagnose(std::string_view raw, const Split& split) {
  if (split.has_scheme && split.scheme.empty()) return base::New("missing protocol scheme");
  if (split.has_scheme && !ValidScheme(split.scheme)) {
    return base::New("first path segment in URL cannot contain colon");
  }
  if (split.has_authority && urls::parse_authority(split.authority).has_error()) {
    return DiagnoseAuthority(split.authority);
  }
  if (base::Error err = BadEscape(raw.substr(split.tail))) return err;
  return base::New("invalid URL");
}

// A host name may hold escapes only for bytes above ASCII (and "%25" for the '%' of a zone):
// an escaped '/' or space would make a different name of it.
base::Error CheckHostEscapes(std::string_view host) {
  for (size_t i = 0; i + 2 < host.size(); ++i) {
    if (host[i] == '%' && base::HexValue(host[i + 1]) < 8 && host.substr(i, 3) != "%25") {
      return base::Errorf("invalid URL escape %q", host.substr(i, 3));
    }
  }
  return base::Error();
}

base::Result<URL> FromView(const urls::url_view& v) {
  URL u;
  u.scheme = std::string(v.scheme());
  for (char& c : u.scheme) c = base::ToLowerASCII(c);
  if (v.has_authority()) {
    if (v.has_userinfo()) u.user = std::string(v.encoded_userinfo());
    KIV_RETURN_IF_ERROR(CheckHostEscapes(v.encoded_host()));
    // Host and port are joined here: the library's joined view decodes only the host's length.
    u.host = v.encoded_host().decode();
    if (v.has_port()) {
      u.host.push_back(':');
      u.host += v.port();
    }
  }
  const std::string_view path = v.encoded_path();
  if (!u.scheme.empty() && !v.has_authority() && !path.empty() && !path.starts_with("/")) {
    // An opaque URL such as "mailto:x": the rest is kept whole as the path.
    u.path = std::string(path);
  } else {
    KIV_RETURN_IF_ERROR(u.SetEscapedPath(path));
  }
  if (v.has_fragment()) u.fragment = v.encoded_fragment().decode();
  return u;
}

base::Result<URL> Parse(std::string_view raw, bool via_request) {
  if (HasControlByte(raw)) return base::New("net/url: invalid control character in URL");
  if (via_request) {
    if (raw.empty()) return base::New("empty url");
    if (raw == "*") {
      URL u;
      u.path = "*";
      return u;
    }
  }
  // The usual request target: a path of bytes that need no escaping, and a query. It decodes to
  // itself and would be read the same way by the general rules below, without their copies.
  if (via_request && raw.starts_with("/")) {
    const size_t q = raw.find('?');
    const std::string_view path = raw.substr(0, q);
    if (urls::grammar::find_if_not(path.begin(), path.end(), kPathKeep) == path.end()) {
      URL u;
      u.path = std::string(path);
      if (q != std::string_view::npos) {
        u.raw_query = EscapeForbidden(raw.substr(q + 1), kRFCQuery);
        u.force_query = u.raw_query.empty();
      }
      return u;
    }
  }
  const Split split = via_request && raw.starts_with("/") ? Split() : SplitReference(raw);
  if (via_request && !raw.starts_with("/") &&
      (!split.has_scheme || (!split.has_authority && !raw.substr(split.tail).starts_with("/")))) {
    return base::New("invalid URI for request");
  }
  // The query is not checked, as servers do not check it: its escapes are read by ParseQuery,
  // which skips pairs that do not decode.
  const Tail tail = SplitTail(raw.substr(split.tail), !via_request);
  std::string text = std::string(raw.substr(0, split.tail)) + EscapeForbidden(tail.path, kRFCPath);
  if (tail.has_fragment) text += "#" + EscapeForbidden(tail.fragment, kRFCQuery);
  // The authority is checked on its own as well: the whole-reference rules of the library take
  // "h:port/" as the authority "h:" followed by a path.
  if (split.has_authority && urls::parse_authority(split.authority).has_error()) {
    return Diagnose(raw, split);
  }
  boost::system::result<urls::url_view> view =
      !via_request           ? urls::parse_uri_reference(text)
      : raw.starts_with("/") ? urls::parse_origin_form(text)
                             : urls::parse_absolute_uri(text);
  if (view.has_error()) return Diagnose(raw, split);
  KIV_ASSIGN_OR_RETURN(URL u, FromView(*view));
  if (tail.has_query) {
    u.raw_query = EscapeForbidden(tail.query, kRFCQuery);
    u.force_query = u.raw_query.empty();
  }
  return u;
}

// Whether s is a valid encoding of some path: only bytes that need no escaping, the sub-delims
// that may stand in a path, and escapes.
bool ValidEncoded(std::string_view s) {
  constexpr lut_chars kValid = kPathKeep + "!'()*[]%";
  return urls::grammar::find_if_not(s.begin(), s.end(), kValid) == s.end();
}

std::string Encode(std::string_view s, const lut_chars& keep, bool space_as_plus = false) {
  urls::encoding_opts opts;
  opts.space_as_plus = space_as_plus;
  return urls::encode(s, keep, opts);
}

base::Result<URL> Wrapped(std::string_view text, base::Result<URL> u) {
  if (!u.ok()) return base::Errorf("parse %q: %v", text, u.error());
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
    base::Result<std::string> p = Decode(raw_path, false);
    if (p.ok() && *p == path) return raw_path;
  }
  if (path == "*") return "*";
  return Encode(path, kPathKeep);
}

base::Error URL::SetEscapedPath(std::string_view escaped) {
  KIV_ASSIGN_OR_RETURN(std::string p, Decode(escaped, false));
  path = std::move(p);
  if (Encode(path, kPathKeep) == escaped) {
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
  // A scheme without an authority before a rootless path, as in "mailto:x", is written as is.
  const bool opaque = !scheme.empty() && host.empty() && user.empty() && !path.empty() &&
                      path.front() != '/';
  if (opaque) {
    out += path;
  } else {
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
  }
  if (force_query || !raw_query.empty()) {
    out.push_back('?');
    out += raw_query;
  }
  if (!fragment.empty()) {
    out.push_back('#');
    out += Encode(fragment, kFragmentKeep);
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

base::Result<URL> ParseURL(std::string_view text) { return Wrapped(text, Parse(text, false)); }

base::Result<URL> ParseRequestURI(std::string_view text) {
  return Wrapped(text, Parse(text, true));
}

std::string PathEscape(std::string_view s) { return Encode(s, kPathSegmentKeep); }
std::string QueryEscape(std::string_view s) { return Encode(s, kQueryComponentKeep, true); }
base::Result<std::string> PathUnescape(std::string_view s) { return Decode(s, false); }
base::Result<std::string> QueryUnescape(std::string_view s) { return Decode(s, true); }

bool HasControlByte(std::string_view path) {
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace http
