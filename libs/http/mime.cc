// Content types by file extension.

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <utility>

#include "libs/http/fileserver.h"

namespace http {
namespace {

// The keys carry the leading dot and are lowercase, so TypeByExtension compares its lowercased
// suffix with them directly. The scan is linear, so the order of entries has no effect.
constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webmanifest", "application/manifest+json"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
};

}  // namespace

std::string TypeByExtension(std::string_view name) {
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  // A dot before the last slash belongs to a directory, so "a.b/c" yields "". Only the text from
  // the final dot counts: "x.tar.gz" looks up ".gz".
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  std::string ext(name.substr(dot));
  // Case is folded, so "dir/Photo.JPG" becomes ".jpg" and maps to "image/jpeg".
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return std::string(type);
  }
  // An extension not in the table gives an empty string, the same as a name with no extension.
  return "";
}

}  // namespace http
