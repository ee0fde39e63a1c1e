// HTTP status codes and their reason phrases.
//
// Thread safety: constants and a pure function; callable from any thread.
#pragma once

#include <string_view>

namespace http {

// BodyAllowedForStatus in the server writer refuses a body for codes 100 to 199, 204 and 304:
// Write fails for them and any Content-Length is dropped from the head.
inline constexpr int kStatusContinue = 100;
// AppendHead never adds a Content-Length or chunked framing for this code, although
// BodyAllowedForStatus allows it a body.
inline constexpr int kStatusSwitchingProtocols = 101;
// The server and timeout writers use this status when a handler writes or returns without calling
// WriteHeader.
inline constexpr int kStatusOK = 200;
inline constexpr int kStatusCreated = 201;
inline constexpr int kStatusAccepted = 202;
inline constexpr int kStatusNoContent = 204;
inline constexpr int kStatusPartialContent = 206;
inline constexpr int kStatusMovedPermanently = 301;
inline constexpr int kStatusFound = 302;
inline constexpr int kStatusSeeOther = 303;
inline constexpr int kStatusNotModified = 304;
inline constexpr int kStatusTemporaryRedirect = 307;
inline constexpr int kStatusPermanentRedirect = 308;
inline constexpr int kStatusBadRequest = 400;
inline constexpr int kStatusUnauthorized = 401;
inline constexpr int kStatusForbidden = 403;
inline constexpr int kStatusNotFound = 404;
inline constexpr int kStatusMethodNotAllowed = 405;
inline constexpr int kStatusRequestTimeout = 408;
inline constexpr int kStatusConflict = 409;
inline constexpr int kStatusPreconditionFailed = 412;
inline constexpr int kStatusRequestEntityTooLarge = 413;
inline constexpr int kStatusUnsupportedMediaType = 415;
inline constexpr int kStatusRequestedRangeNotSatisfiable = 416;
inline constexpr int kStatusExpectationFailed = 417;
inline constexpr int kStatusUnprocessableEntity = 422;
inline constexpr int kStatusTooManyRequests = 429;
inline constexpr int kStatusRequestHeaderFieldsTooLarge = 431;
inline constexpr int kStatusInternalServerError = 500;
inline constexpr int kStatusNotImplemented = 501;
inline constexpr int kStatusBadGateway = 502;
// TimeoutHandler answers with this when the limit passes or the client leaves; only the limit case
// adds the configured body.
inline constexpr int kStatusServiceUnavailable = 503;
inline constexpr int kStatusGatewayTimeout = 504;
inline constexpr int kStatusHTTPVersionNotSupported = 505;

// The reason phrase of a status code ("Not Found"); "" for a code without one.
std::string_view StatusText(int code);

}  // namespace http
