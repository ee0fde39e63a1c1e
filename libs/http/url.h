// URL: the one URL parser of the code base (on Boost.URL), giving a parsed URL in the shape
// request handling needs (scheme, user info, host, decoded path with its raw form, raw query,
// fragment), query values, and percent-encoding helpers.
//
// `path` is always decoded; `raw_path` holds the original encoded path only when it differs from
// the default encoding of `path` (as with "/a%2Fb"), else it is empty. EscapedPath() gives the
// encoded form in either case.
//
// Thread safety: values; the functions are pure.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"

namespace http {

// Query parameters: each key with its values in the order they came.
class Values {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Set(std::string key, std::string value);
  void Add(std::string key, std::string value);
  void Del(std::string_view key);
  // "a=1&b=2", keys in sorted order, each part query-escaped.
  std::string Encode() const;

  bool empty() const { return values_.empty(); }
  const Map& map() const { return values_; }

 private:
  Map values_;
};

// Parses a query string; pairs that fail to decode are skipped and the first such failure is
// returned beside the values.
struct ParsedQuery {
  Values values;
  base::Error error;
};
ParsedQuery ParseQuery(std::string_view query);

struct URL {
  std::string scheme;
  std::string user;  // user info before "@", still encoded
  std::string host;  // host or host:port
  std::string path;
  std::string raw_path;
  bool force_query = false;  // the text ended in "?" with an empty query
  std::string raw_query;
  std::string fragment;

  // The encoded path: raw_path when it is a valid encoding of path, else path escaped.
  std::string EscapedPath() const;
  // The encoded path and query, as sent on a request line ("/" for an empty path).
  std::string RequestURI() const;
  // The whole URL in its encoded text form.
  std::string String() const;
  Values Query() const { return ParseQuery(raw_query).values; }
  // Sets path and the raw_path that goes with an encoded path text.
  base::Error SetEscapedPath(std::string_view escaped);
  // The host without the port (IPv6 brackets removed) and the port text (may be empty).
  std::string Hostname() const;
  std::string Port() const;
};

// Parses an absolute or relative URL reference (RFC 3986). The scheme is lower-cased. Scheme and
// authority are read strictly; the path, query and fragment also take the bytes that clients send
// unescaped there ("{", "|", "[", UTF-8), which are then held %-escaped in raw_query. Errors read
// `parse "<text>": <reason>`, the reason naming the faulty part ("missing ']' in host",
// `invalid port ":x" after host`, `invalid character " " in host name`, `invalid URL escape "%zz"`,
// "net/url: invalid control character in URL", ...).
base::Result<URL> ParseURL(std::string_view text);
// Parses the target of a request line: an absolute path ("/a?b") or an absolute URL; "*" is
// accepted as the path "*". A '#' is part of the path or query. Errors as for ParseURL.
base::Result<URL> ParseRequestURI(std::string_view text);
// True when a decoded path holds a control byte (below 0x20, or 0x7f), as "%00" decodes to: such
// a path names no file and is refused before any is looked up.
bool HasControlByte(std::string_view path);

// Percent-encoding. PathEscape encodes for a path segment ("/" becomes %2F); QueryEscape encodes
// for a query component (space becomes "+"). The unescape functions fail on malformed escapes.
std::string PathEscape(std::string_view s);
std::string QueryEscape(std::string_view s);
base::Result<std::string> PathUnescape(std::string_view s);
base::Result<std::string> QueryUnescape(std::string_view s);

}  // namespace http
