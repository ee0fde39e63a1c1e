// DetectContentType: the media type of a body judged from its first bytes (at most 512 are
// looked at), for responses whose handler set no Content-Type. Knows the common markup, document,
// image and archive signatures; other text is "text/plain; charset=utf-8", other bytes
// "application/octet-stream".
//
// Thread safety: pure.
#pragma once

#include <string>
#include <string_view>

namespace http {

std::string DetectContentType(std::string_view data);

}  // namespace http
