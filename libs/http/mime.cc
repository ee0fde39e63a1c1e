// Content types by file extension and by the first bytes of the content.

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <string_view>
#include <utility>

#include "libs/http/fileserver.h"

namespace http {
namespace {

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

// Signatures whose bytes must match exactly at the start.
constexpr std::pair<std::string_view, std::string_view> kExactSignatures[] = {
    {"%PDF-", "application/pdf"},
    {"%!PS-Adobe-", "application/postscript"},
    {"\xFE\xFF", "text/plain; charset=utf-16be"},
    {"\xFF\xFE", "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
    {"GIF87a", "image/gif"},
    {"GIF89a", "image/gif"},
    {"\x89PNG\r\n\x1A\n", "image/png"},
    {"\xFF\xD8\xFF", "image/jpeg"},
    {"BM", "image/bmp"},
    {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
    {"OggS\x00", "application/ogg"},
    {"\x1F\x8B\x08", "application/x-gzip"},
    {"PK\x03\x04", "application/zip"},
    {"Rar!\x1A\x07\x00", "application/x-rar-compressed"},
    {std::string_view("\x00\x61\x73\x6D", 4), "application/wasm"},
    {"wOFF", "font/woff"},
    {"wOF2", "font/woff2"},
};

// HTML openers, matched case-insensitively after leading white space and followed by a space or
// ">".
constexpr std::string_view kHTMLTags[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD",  "<SCRIPT", "<IFRAME", "<H1",   "<DIV", "<FONT",
    "<TABLE",         "<A",    "<STYLE", "<TITLE",  "<B",      "<BODY", "<BR",  "<P",
    "<!--",
};

bool IsWhiteSpace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0C' || c == '\r' || c == ' ';
}

bool IsBinary(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::string TypeByExtension(std::string_view name) {
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  std::string ext(name.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return std::string(type);
  }
  return "";
}

std::string DetectContentType(std::string_view data) {
  data = data.substr(0, 512);
  for (const auto& [signature, type] : kExactSignatures) {
    if (data.starts_with(signature)) return std::string(type);
  }
  if (data.size() >= 12 && data.substr(0, 4) == "RIFF" && data.substr(8, 4) == "WEBP") {
    return "image/webp";
  }
  std::string_view trimmed = data;
  while (!trimmed.empty() && IsWhiteSpace(static_cast<unsigned char>(trimmed.front()))) {
    trimmed.remove_prefix(1);
  }
  for (std::string_view tag : kHTMLTags) {
    if (!HasPrefixFold(trimmed, tag)) continue;
    if (trimmed.size() == tag.size()) continue;
    char next = trimmed[tag.size()];
    if (next == ' ' || next == '>') return "text/html; charset=utf-8";
  }
  if (trimmed.starts_with("<?xml")) return "text/xml; charset=utf-8";
  for (unsigned char c : data) {
    if (IsBinary(c)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace http
