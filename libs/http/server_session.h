// One HTTP/1.1 connection's state machine, on plain TCP or TLS.
//
// All of a connection's socket work happens on its one I/O thread, so it needs no lock. Its cycle:
// wait for the first byte of a request (idle limit) → read and parse the whole request (read
// limit), in a loop that never recurses → hand the request to the handler pool while a
// background read watches for the client leaving → write the response (write limit: no progress
// for that long closes the connection) → again, or close. Handlers reach the connection through
// ConnectionLink, which posts to the I/O thread.
//
// Thread safety: NewSession is called by the listener; the session then lives on its I/O thread.
#pragma once

#include <memory>

#include "libs/http/server_impl.h"

namespace http {

// A connection accepted on `ioc`, served over TLS when `tls` is given. The caller tracks it and
// then posts Start to `ioc`.
std::shared_ptr<ConnBase> NewSession(std::shared_ptr<Server::Impl> server, asio::io_context& ioc,
                                     IoSocket socket, asio::ssl::context* tls);

}  // namespace http
