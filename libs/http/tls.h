// TLSConfig: how a server speaks TLS. TLS 1.2 is the lowest version ever accepted.
//
// The certificate chain and key are PEM files named when serving starts; `next_protos` are the
// application protocols offered by ALPN in order of preference. "http/1.1" is served by the
// server itself; any other protocol is handed to the server's NextProto function of that name.
//
// Thread safety: fill it before serving; read-only afterwards.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "libs/base/context.h"
#include "libs/http/conn.h"
#include "libs/http/handler.h"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX, kept out of this header.

namespace http {

class ThreadPool;

enum class TLSVersion { kTLS12, kTLS13 };

struct TLSConfig {
  // Settings to start from (ciphers, verification); the server loads the certificate and key into
  // it and adds ALPN. A fresh context when null. Versions below min_version are always refused.
  std::shared_ptr<ssl_ctx_st> context;
  TLSVersion min_version = TLSVersion::kTLS12;
  std::vector<std::string> next_protos = {"http/1.1"};
};

// What a NextProto function gets with a connection that negotiated its protocol.
struct NextProtoConn {
  std::unique_ptr<Conn> conn;  // the TLS stream after the handshake
  HandlerPtr handler;          // the server's handler
  std::string remote_addr;
  // Cancelled when the server begins a graceful shutdown: finish the open requests, take no new
  // ones, then return.
  base::Context shutdown;
  // The server's own error-line sink.
  std::function<void(std::string_view)> error_log;
  // Where the connection's streams (and any thread of its own) run; never null.
  ThreadPool* pool = nullptr;
};

// Serves one connection until it ends; runs on a thread of its own (blocking is fine). The server
// counts the connection as active until the function returns.
using NextProtoFunc = std::function<void(NextProtoConn)>;

}  // namespace http
