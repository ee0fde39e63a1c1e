// The front end mounted at "/": the browser application from the directory "static" with a
// fall-back to its index page for every path that names no file, or, in development, a proxy to
// the front-end development server.
//
// Thread safety: built once at start-up; the handler serves any number of requests at once.
#pragma once

#include <optional>
#include <string>

#include "libs/base/result.h"
#include "libs/http/handler.h"

namespace kiv::frontend {

// `dev_url` empty means production mode. A present, non-empty `csp` is sent as the
// "Content-Security-Policy" header of every static reply (the configuration fills in the built-in
// default when the key is absent).
base::Result<http::HandlerPtr> NewHandler(const std::string& dev_url,
                                          const std::optional<std::string>& csp);

// The steps, exposed for tests. `root` is the static directory ("static" in production).
base::Result<http::HandlerPtr> newDevFrontendHandler(const std::string& dev_url);
base::Result<http::HandlerPtr> newStaticFrontendHandler(const std::string& root = "static");
http::HandlerPtr withCSPHeader(std::string policy, http::HandlerPtr h);

}  // namespace kiv::frontend
