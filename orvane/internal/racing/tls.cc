#include "orvane/internal/racing/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "orvane/internal/racing/poller.h"
#include "orvane/internal/racing/socket.h"

namespace orvane::racing {

namespace {

// The text of OpenSSL's oldest queued error (the root cause), and clears the queue.
std::string OpenSslReason() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS failure";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// What one SSL call's failure means: wait for a direction, end of stream, or a failure.
struct Outcome {
  short wait = 0;  // POLLIN or POLLOUT when the call must be retried after a wait
  base::Error err;
};

Outcome Classify(SSL* ssl, int ret, const char* op, const std::string& address) {
  int code = SSL_get_error(ssl, ret);
  switch (code) {
    case SSL_ERROR_WANT_READ:
      return {POLLIN, {}};
    case SSL_ERROR_WANT_WRITE:
      return {POLLOUT, {}};
    case SSL_ERROR_ZERO_RETURN:
      return {0, errorutil::EndOfStream()};
    case SSL_ERROR_SYSCALL: {
      int e = errno;
      ERR_clear_error();
      if (e == 0) return {0, errorutil::EndOfStream()};
      return {0, base::Make<SocketError>(op, address, e)};
    }
    default: {
      unsigned long first = ERR_peek_error();
      if (ERR_GET_REASON(first) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ERR_clear_error();
        return {0, errorutil::EndOfStream()};
      }
      return {0, base::Make<SocketError>(op, address, "tls: " + OpenSslReason())};
    }
  }
}

class TlsConn : public Conn {
 public:
  TlsConn(int fd, SSL* ssl, std::string address, std::shared_ptr<Poller> poller)
      : fd_(fd), ssl_(ssl), address_(std::move(address)), poller_(std::move(poller)) {}
  ~TlsConn() override {
    SSL_free(ssl_);
    ::close(fd_);
  }

  base::Error Handshake(const base::Context& ctx) {
    KIV_RETURN_IF_ERROR(CheckBeforeCall(ctx, kNoLimit));
    for (;;) {
      ERR_clear_error();
      int ret = SSL_connect(ssl_);
      if (ret == 1) return {};
      Outcome out = Classify(ssl_, ret, "tls handshake", address_);
      if (out.wait == 0) {
        long verify = SSL_get_verify_result(ssl_);
        if (verify != X509_V_OK) {
          return base::Make<SocketError>("tls handshake", address_,
                                         std::string("tls: failed to verify certificate: ") +
                                             X509_verify_cert_error_string(verify));
        }
        return out.err;
      }
      KIV_RETURN_IF_ERROR(poller_->Wait(ctx, fd_, out.wait, kNoLimit));
    }
  }

  base::Result<size_t> Read(const base::Context& ctx, std::span<uint8_t> buf,
                            base::Clock::time_point limit) override {
    std::lock_guard lock(op_mu_);
    if (closed_.load(std::memory_order_acquire)) return ClosedError();
    KIV_RETURN_IF_ERROR(CheckBeforeCall(ctx, limit));
    if (buf.empty()) return size_t{0};
    for (;;) {
      ERR_clear_error();
      size_t n = 0;
      if (SSL_read_ex(ssl_, buf.data(), buf.size(), &n) == 1) return n;
      Outcome out = Classify(ssl_, 0, "read", address_);
      if (out.wait == 0) return Closed(out.err);
      KIV_RETURN_IF_ERROR(poller_->Wait(ctx, fd_, out.wait, limit));
    }
  }

  base::Error Write(const base::Context& ctx, std::span<const uint8_t> data) override {
    std::lock_guard lock(op_mu_);
    if (closed_.load(std::memory_order_acquire)) return ClosedError();
    KIV_RETURN_IF_ERROR(CheckBeforeCall(ctx, kNoLimit));
    while (!data.empty()) {
      ERR_clear_error();
      size_t n = 0;
      // Retried with the same bytes after a wait, as OpenSSL requires.
      if (SSL_write_ex(ssl_, data.data(), data.size(), &n) == 1) {
        data = data.subspan(n);
        continue;
      }
      Outcome out = Classify(ssl_, 0, "write", address_);
      if (out.wait == 0) return Closed(out.err ? out.err : errorutil::EndOfStream());
      KIV_RETURN_IF_ERROR(poller_->Wait(ctx, fd_, out.wait, kNoLimit));
    }
    return {};
  }

  base::Error Close() override {
    if (closed_.exchange(true, std::memory_order_acq_rel)) return {};
    poller_->Interrupt();  // a waiting read or write returns and lets go of op_mu_
    std::lock_guard lock(op_mu_);
    ERR_clear_error();
    SSL_shutdown(ssl_);  // one try on the non-blocking socket: the alert goes out or not
    ERR_clear_error();
    if (::shutdown(fd_, SHUT_RDWR) < 0 && errno != ENOTCONN) {
      return base::Make<SocketError>("close", address_, errno);
    }
    return {};
  }

  // An idle connection has nothing to read, so bytes on the socket are either TLS records the
  // server sent on its own (its close alert, a session ticket) or data. TLS looks at them
  // without consuming data: an end of the stream or a failure means the server is gone.
  bool PeerHasClosed() override {
    if (closed_.load(std::memory_order_acquire)) return true;
    std::lock_guard lock(op_mu_);
    if (SSL_pending(ssl_) > 0) return false;
    uint8_t byte;
    ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    ERR_clear_error();
    int r = SSL_peek(ssl_, &byte, 1);
    int e = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
    ERR_clear_error();
    return e == SSL_ERROR_ZERO_RETURN || e == SSL_ERROR_SYSCALL || e == SSL_ERROR_SSL;
  }

  std::string RemoteAddress() const override { return address_; }

 private:
  base::Error Closed(base::Error err) {
    return closed_.load(std::memory_order_acquire) ? ClosedError() : err;
  }

  const int fd_;
  SSL* const ssl_;
  const std::string address_;
  const std::shared_ptr<Poller> poller_;
  std::mutex op_mu_;
  std::atomic<bool> closed_{false};
};

}  // namespace

base::Result<std::unique_ptr<Conn>> NewTlsClientConn(const base::Context& ctx, int fd, ssl_st* ssl,
                                                     std::string address) {
  base::Error err = SetNonBlocking(fd);
  if (!err && SSL_set_fd(ssl, fd) != 1) err = base::New("tls: " + OpenSslReason());
  base::Result<std::shared_ptr<Poller>> poller =
      err ? base::Result<std::shared_ptr<Poller>>(err) : Poller::New();
  if (!poller.ok()) {
    SSL_free(ssl);
    ::close(fd);
    return poller.error();
  }
  SSL_set_connect_state(ssl);
  auto conn = std::make_unique<TlsConn>(fd, ssl, std::move(address), std::move(*poller));
  KIV_RETURN_IF_ERROR(conn->Handshake(ctx));
  return std::unique_ptr<Conn>(std::move(conn));
}

}  // namespace orvane::racing
