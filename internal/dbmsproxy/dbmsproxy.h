// The database proxy mounted at "/dbms/": a request for "/<deployment id>/<rest>" is forwarded to
// that deployment's HTTP endpoint, so the browser reaches the databases through this server.
//
// Each exchange runs under a 600-second limit and its reply is held back until it is complete,
// but never more than 256 MiB of it: a larger reply cancels the upstream exchange and is answered
// 502, with an error record. The upstream's login challenges (WWW-Authenticate,
// Proxy-Authenticate) never reach the browser.
//
// Thread safety: built once at start-up; the handler serves any number of requests at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "internal/config/config.h"
#include "libs/base/result.h"
#include "libs/http/client.h"
#include "libs/http/handler.h"

namespace kiv::dbmsproxy {

inline constexpr char kTimeoutBody[] = "Request timed out";

struct Options {
  std::chrono::nanoseconds time_limit = std::chrono::seconds(600);
  size_t max_reply_bytes = size_t{256} << 20;
  // Upstream connections; the process-wide pool when null.
  std::shared_ptr<http::Transport> transport;
};

// Never fails; a deployment URI that does not parse disables the whole proxy (every request 404).
base::Result<http::HandlerPtr> NewHandler(
    const std::map<std::string, config::Deployment>& deployments, const Options& options = {});

}  // namespace kiv::dbmsproxy
