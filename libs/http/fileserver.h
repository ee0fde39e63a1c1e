// File serving: one file answered as a static file server answers, with its content type,
// Last-Modified, conditional requests (If-Match, If-Unmodified-Since, If-None-Match,
// If-Modified-Since, If-Range) and byte ranges (one range as 206, several as
// multipart/byteranges, unsatisfiable ones as 416).
//
// Thread safety: the functions may be called from any number of handler threads at once.
#pragma once

#include <string>
#include <string_view>

#include "libs/http/handler.h"

namespace http {

// Answers r with the file at `path`. A request whose URL path ends in "/index.html" is redirected
// (301) to "./" instead. A missing file is 404, an unreadable one 403, a directory 404.
void ServeFile(ResponseWriter& w, Request& r, const std::string& path);
// The same without the redirect: r is answered with the file whatever its URL path.
void ServeFileAtAnyPath(ResponseWriter& w, Request& r, const std::string& path);
// ServeFile for a path that may name nothing: returns false, having written nothing, when there
// is no file at `path` or it is a directory, so that the caller answers otherwise. Opens the
// file once, where a check before ServeFile would look the path up twice.
bool ServeFileIfExists(ResponseWriter& w, Request& r, const std::string& path);

// The content type for a file name's extension ("text/css; charset=utf-8" for ".css"), or "".
std::string TypeByExtension(std::string_view name);

}  // namespace http
