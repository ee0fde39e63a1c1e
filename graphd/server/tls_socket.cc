/*
 * Wraps accepted connections in server-side TLS through OpenSSL. TlsContext::Load builds one
 * SSL_CTX from a PEM certificate chain and key, and Wrap gives each connection its own SSL on a
 * non-blocking descriptor. Every TlsSocket operation first runs the lazy handshake and then loops.
 * When an OpenSSL call cannot finish yet, Classify turns it into a poll wait for readability or
 * writability under the socket's deadline; any other failure becomes an error.
 */
#include "graphd/server/tls_socket.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "libs/base/format.h"

namespace graphd::server {

namespace {

// Takes the oldest queued OpenSSL error and clears the rest, so a later call does not report stale
// entries.
std::string OpenSslReason() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS failure";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// What a failed SSL call asks for: a wait for POLLIN or POLLOUT, or the failure itself.
struct Outcome {
  short wait = 0;
  base::Error err;
};

// SSL_get_error must see only the queue left by the failing call, which is why each caller clears
// the queue beforehand.
Outcome Classify(SSL* ssl, int ret, const char* op) {
  switch (SSL_get_error(ssl, ret)) {
    case SSL_ERROR_WANT_READ:
      return {POLLIN, {}};
    case SSL_ERROR_WANT_WRITE:
      return {POLLOUT, {}};
    case SSL_ERROR_ZERO_RETURN:
      return {0, base::New("EOF")};
    case SSL_ERROR_SYSCALL: {
      const int e = errno;
      ERR_clear_error();
      // A syscall failure with errno 0 is the peer closing without a TLS close notice; it is
      // reported as the same EOF as SSL_ERROR_ZERO_RETURN.
      if (e == 0) return {0, base::New("EOF")};
      return {0, base::Errorf("%s: %s", op, std::strerror(e))};
    }
    default:
      return {0, base::Errorf("%s: tls: %s", op, OpenSslReason())};
  }
}

}  // namespace

base::Result<std::shared_ptr<TlsContext>> TlsContext::Load(const std::string& cert_file,
                                                           const std::string& key_file) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return base::Errorf("tls: %s", OpenSslReason());
  // Because the TlsContext owns ctx from here on, each early return below frees it through the
  // destructor.
  std::shared_ptr<TlsContext> loaded(new TlsContext(ctx));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1) {
    return base::Errorf("tls certificate %s: %s", cert_file, OpenSslReason());
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    return base::Errorf("tls key %s: %s", key_file, OpenSslReason());
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    return base::Errorf("tls key %s does not match the certificate", key_file);
  }
  return loaded;
}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

base::Result<std::unique_ptr<Socket>> TlsContext::Wrap(int fd) const {
  const int flags = ::fcntl(fd, F_GETFL);
  SSL* ssl = SSL_new(ctx_);
  // In non-blocking mode every SSL call returns a want-read or want-write result instead of
  // stalling, so the loops below can bound each wait by a deadline.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 || ssl == nullptr ||
      SSL_set_fd(ssl, fd) != 1) {
    SSL_free(ssl);
    ::close(fd);
    return base::Errorf("tls: %s", OpenSslReason());
  }
  return std::unique_ptr<Socket>(std::make_unique<TlsSocket>(fd, ssl));
}

TlsSocket::~TlsSocket() { SSL_free(ssl_); }

base::Error TlsSocket::Handshake() {
  if (handshaken_) return {};
  for (;;) {
    ERR_clear_error();
    const int ret = SSL_accept(ssl_);
    if (ret == 1) {
      handshaken_ = true;
      return {};
    }
    Outcome out = Classify(ssl_, ret, "tls handshake");
    if (out.wait == 0) return out.err;
    KIV_RETURN_IF_ERROR(Wait(out.wait, read_deadline()));
  }
}

base::Result<size_t> TlsSocket::ReadSome(void* out, size_t n) {
  KIV_RETURN_IF_ERROR(Handshake());
  for (;;) {
    ERR_clear_error();
    size_t got = 0;
    if (SSL_read_ex(ssl_, out, n, &got) == 1) return got;
    // SSL_read_ex returns 0 on failure, and that is the value Classify is given.
    Outcome outcome = Classify(ssl_, 0, "read");
    if (outcome.wait == 0) return outcome.err;
    KIV_RETURN_IF_ERROR(Wait(outcome.wait, read_deadline()));
  }
}

base::Error TlsSocket::ReadFull(void* out, size_t n) {
  auto* p = static_cast<char*>(out);
  // An end of stream arrives as the EOF error from Classify, so the loop stops rather than
  // spinning on zero bytes.
  while (n > 0) {
    base::Result<size_t> got = ReadSome(p, n);
    if (!got.ok()) return got.error();
    p += *got;
    n -= *got;
  }
  return {};
}

base::Error TlsSocket::WriteAll(const void* data, size_t n) {
  KIV_RETURN_IF_ERROR(Handshake());
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    ERR_clear_error();
    size_t put = 0;
    // Retried with the same bytes after a wait, as OpenSSL requires.
    if (SSL_write_ex(ssl_, p, n, &put) == 1) {
      p += put;
      n -= put;
      continue;
    }
    Outcome outcome = Classify(ssl_, 0, "write");
    if (outcome.wait == 0) return outcome.err;
    KIV_RETURN_IF_ERROR(Wait(outcome.wait, write_deadline()));
  }
  return {};
}

base::Error TlsSocket::WaitReadable(Deadline deadline) {
  // Decrypted bytes already buffered inside OpenSSL do not show on the descriptor, so poll alone
  // could wait for data that is already here.
  if (handshaken_ && SSL_pending(ssl_) > 0) return {};
  return Wait(POLLIN, deadline);
}

base::Result<size_t> TlsSocket::AwaitSome(void* out, size_t n, Clock::time_point deadline) {
  KIV_RETURN_IF_ERROR(WaitReadable(deadline));
  return ReadSome(out, n);
}

}  // namespace graphd::server
