// NewTlsClientConn: a Conn that speaks TLS (OpenSSL) over a connected TCP or local socket, with
// the client side of the TLS handshake run within the caller's Context.
//
// The caller (the connector) makes the SSL object from its SSL_CTX and sets what the scheme asks
// for before handing it over: the server name, host-name checking and the verification mode.
// Reads and writes drive SSL_read and SSL_write on the non-blocking socket and wait in poll for
// whatever direction OpenSSL asks for (see conn.h). Close sends the TLS close alert when it can
// without waiting, then shuts the socket down; SSL object and descriptor are released when the
// Conn is destroyed.
//
// Thread safety: one read or write at a time (OpenSSL allows no more); Close from any thread.
#pragma once

#include <memory>
#include <string>

#include "libs/base/context.h"
#include "libs/base/result.h"
#include "orvane/internal/racing/conn.h"

struct ssl_st;  // OpenSSL's SSL, kept out of this header

namespace orvane::racing {

// Takes ownership of fd and ssl, on failure too. The handshake's failure keeps OpenSSL's reason
// and, when the peer's certificate was refused, the verification result:
// "tls: failed to verify certificate: <reason>".
base::Result<std::unique_ptr<Conn>> NewTlsClientConn(const base::Context& ctx, int fd,
                                                     ssl_st* ssl, std::string address);

}  // namespace orvane::racing
