// Standard middleware of the routing framework: the JSON access log and the recovery of handler
// failures that escape as exceptions.
//
// Thread safety: the returned middleware may run on any number of threads at once.
#pragma once

#include <memory>

#include "libs/logger/writer.h"
#include "libs/web/router.h"

namespace web {

// Writes one JSON line per request after the reply is done, with the keys "time", "id",
// "remote_ip", "host", "method", "uri", "user_agent", "status", "error", "latency" (nanoseconds),
// "latency_human", "bytes_in" and "bytes_out". A handler error is answered (through the error
// handler) before the line is written, so "status" is the status the client got.
MiddlewareFunc AccessLog(std::shared_ptr<logger::Writer> out = logger::StdoutWriter());

// Turns an exception thrown by the handler into a 500 reply (through the error handler) and logs
// it at error level as "[PANIC RECOVER] <what>".
MiddlewareFunc Recover();

}  // namespace web
