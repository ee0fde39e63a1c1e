/*
 * Classifies a body by its first 512 bytes. Leading white space is skipped only for the HTML and
 * XML checks. Fixed byte prefixes are matched against the untrimmed data, then a RIFF container is
 * checked for a WebP marker. Anything else is text unless it holds a byte from the binary set.
 */
#include "libs/http/sniff.h"

#include <array>

namespace http {
namespace {

bool IsWhitespace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// Bytes that never appear in text.
bool IsBinaryByte(unsigned char c) {
  // The ranges leave out 0x09, 0x0a, 0x0c, 0x0d and 0x1b, so tabs, line breaks and those control
  // bytes still count as text.
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

// An HTML tag at the start of data (after white space), matched without case and followed by a
// space or ">".
bool StartsWithTag(std::string_view data, std::string_view tag) {
  // One byte past the tag is needed for the closing space or '>': "<B" alone (2 bytes) fails,
  // "<B>" passes.
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    // Only the data is upper-cased and the tags are stored upper case, so "<!doctype html"
    // matches; non-letters such as '!' and '-' must match exactly.
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
    if (c != static_cast<unsigned char>(tag[i])) return false;
  }
  char end = data[tag.size()];
  return end == ' ' || end == '>';
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);
  size_t start = 0;
  while (start < data.size() && IsWhitespace(static_cast<unsigned char>(data[start]))) ++start;
  std::string_view trimmed = data.substr(start);

  // The space-or-'>' check after each tag keeps "<B" from matching "<BODY" or "<BR", so the order
  // of this list does not change the result.
  static constexpr std::array<std::string_view, 17> kHTMLTags = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
      "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  for (std::string_view tag : kHTMLTags) {
    if (StartsWithTag(trimmed, tag)) return "text/html; charset=utf-8";
  }
  if (trimmed.starts_with("<?xml")) return "text/xml; charset=utf-8";

  struct Signature {
    std::string_view prefix;
    const char* type;
  };
  static constexpr std::array<Signature, 14> kSignatures = {{
      {"%PDF-", "application/pdf"},
      {"%!PS-Adobe-", "application/postscript"},
      {"\xFE\xFF", "text/plain; charset=utf-16be"},
      {"\xFF\xFE", "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"BM", "image/bmp"},
      {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {std::string_view("\x00\x61\x73\x6D", 4), "application/wasm"},
  }};
  for (const Signature& s : kSignatures) {
    // The prefixes are tested against data, not trimmed: a signature counts only at byte zero, so
    // white space before a PDF header gives a text or octet-stream type.
    if (data.starts_with(s.prefix)) return s.type;
  }
  // 14 bytes are required so that substr(8, 6) is whole; bytes 4 to 7 are not checked.
  if (data.size() >= 14 && data.starts_with("RIFF") && data.substr(8, 6) == "WEBPVP") {
    return "image/webp";
  }
  // The whole capped data is scanned, so one binary byte anywhere in the first 512 makes it
  // octet-stream; bytes above 0x7f count as text.
  for (unsigned char c : data) {
    if (IsBinaryByte(c)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace http
