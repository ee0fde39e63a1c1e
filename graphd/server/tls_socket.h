// TLS for graphd's Bolt listener: TlsContext holds the server's certificate and key (PEM files,
// TLS 1.2 and later), and Wrap turns an accepted connection into a TlsSocket. The TLS handshake
// runs on the connection's own thread with its first read, so within the Bolt handshake's time
// limit; a client that never finishes it only holds its own thread until then.
//
// Thread safety: a TlsContext is read-only once loaded and shared by every connection; a
// TlsSocket is used like a Socket (one thread reads and writes, Shutdown from any thread).
#pragma once

#include <memory>
#include <string>

#include "graphd/server/socket.h"
#include "libs/base/result.h"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX
struct ssl_st;      // OpenSSL's SSL

namespace graphd::server {

class TlsContext {
 public:
  // Reads the certificate chain and the private key; fails when either is unreadable or they do
  // not belong together.
  static base::Result<std::shared_ptr<TlsContext>> Load(const std::string& cert_file,
                                                        const std::string& key_file);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // A TLS connection over the accepted fd (owned from here on, on failure too).
  base::Result<std::unique_ptr<Socket>> Wrap(int fd) const;

 private:
  explicit TlsContext(ssl_ctx_st* ctx) : ctx_(ctx) {}
  ssl_ctx_st* ctx_;
};

class TlsSocket final : public Socket {
 public:
  // Takes ownership of fd (made non-blocking) and ssl.
  TlsSocket(int fd, ssl_st* ssl) : Socket(fd), ssl_(ssl) {}
  ~TlsSocket() override;

  base::Error ReadFull(void* out, size_t n) override;
  base::Result<size_t> ReadSome(void* out, size_t n) override;
  base::Error WriteAll(const void* data, size_t n) override;
  base::Error WaitReadable(Deadline deadline) override;
  // WaitReadable, then ReadSome (the descriptor is non-blocking: no receive time-out applies).
  base::Result<size_t> AwaitSome(void* out, size_t n, Clock::time_point deadline) override;

 private:
  // The server side of the TLS handshake, once, within the read deadline.
  base::Error Handshake();

  ssl_st* ssl_;
  bool handshaken_ = false;
};

}  // namespace graphd::server
