/*
 * Opens outgoing TCP connections and runs TLS over them with OpenSSL, on non-blocking sockets that
 * are driven by poll. Dial tries each resolved address in turn: it connects, waits for the socket
 * to become writable, and runs the handshake when a TLS context is given. Read, Write and
 * Handshake retry their system or SSL call until it makes progress. Each time a call would block,
 * they go through Wait, which polls the socket together with the eventfd that both Context
 * cancellation and Close signal. The closed_ flag and that eventfd are the only state that other
 * threads touch besides the SSL object, which ssl_mu_ guards.
 */
#include "libs/http/client_conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "libs/base/format.h"

namespace http {
namespace {

// The system's text for an errno value, lower-cased at the start as error texts are here
// ("connection refused").
std::string ErrnoText(int err) {
  // strerror gives a capitalised sentence, so "Connection refused" becomes "connection refused".
  // Only the first character is changed.
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

base::Error SysError(std::string_view op, int err) {
  return base::Errorf("%s: %s", op, ErrnoText(err));
}

std::string AddrText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = "";
  int port = 0;
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
    return base::Sprintf("%s:%d", host, port);
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
  port = ntohs(in6->sin6_port);
  return base::Sprintf("[%s]:%d", host, port);
}

// Signals the connection's event descriptor when ctx ends, for the duration of one operation.
class CancelWatch {
 public:
  // The callback only bumps the eventfd counter, which makes wake_fd readable. It does not touch
  // the connection itself.
  CancelWatch(const base::Context& ctx, int wake_fd) {
    stop_ = ctx.AfterFunc([wake_fd] {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = write(wake_fd, &one, sizeof one);
    });
  }
  // Calls the StopFunc that AfterFunc returned, so that the signal stays tied to this one Wait.
  ~CancelWatch() { stop_(); }

 private:
  base::StopFunc stop_;
};

// Takes the oldest queued OpenSSL error and clears the rest of the queue, so the next call starts
// clean. An empty queue after a failed call is reported as "connection reset".
std::string SSLErrorText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "connection reset";
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

}  // namespace

const base::Error& ErrClosedConn() {
  static const base::Error err = base::New("use of closed network connection");
  return err;
}

// The eventfd starts at zero and is non-blocking, so draining it in Wait never blocks.
ClientConn::ClientConn(int fd, std::string remote_addr)
    : fd_(fd),
      wake_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      remote_addr_(std::move(remote_addr)) {}

ClientConn::~ClientConn() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  close(fd_);
  close(wake_fd_);
}

// An error from ctx, whether before the lookup or during a connect wait, ends the whole dial at
// once. A failed socket or connect moves on to the next address. A TLS handshake failure is
// returned without trying other addresses.
base::Result<std::unique_ptr<ClientConn>> ClientConn::Dial(const base::Context& ctx,
                                                           const std::string& host,
                                                           const std::string& port, ssl_ctx_st* tls,
                                                           const std::string& server_name) {
  if (base::Error err = ctx.Err()) return err;
  // An IPv6 literal such as "::1" with port "443" gives "[::1]:443", so the colons of the host are
  // not read as the port separator.
  const std::string target =
      host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0) {
    return base::Errorf("dial tcp %s: lookup %s: %s", target, host, gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(list, &freeaddrinfo);
  base::Error last;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // The socket is non-blocking from the start, so connect returns EINPROGRESS rather than
    // blocking. The outcome then comes from Wait and SO_ERROR.
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = SysError("socket", errno);
      continue;
    }
    // Wrapping the descriptor right away means each continue below closes it through the
    // destructor.
    std::unique_ptr<ClientConn> conn(new ClientConn(fd, AddrText(ai->ai_addr)));
    int one = 1;
    // Disables Nagle's algorithm, so a small request head goes out at once instead of waiting for
    // an acknowledgement.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
      last = base::Errorf("dial tcp %s: connect: %s", conn->remote_addr_, ErrnoText(errno));
      continue;
    }
    if (base::Error err = conn->Wait(ctx, WaitFor::kWrite)) return err;
    int so_error = 0;
    socklen_t len = sizeof so_error;
    // Once the socket is writable, SO_ERROR holds the result of the asynchronous connect: 0 when
    // it succeeded, an errno value such as ECONNREFUSED when it did not.
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
    if (so_error != 0) {
      last = base::Errorf("dial tcp %s: connect: %s", conn->remote_addr_, ErrnoText(so_error));
      continue;
    }
    if (tls != nullptr) KIV_RETURN_IF_ERROR(conn->Handshake(ctx, tls, server_name));
    return conn;
  }
  // When every address failed, the error of the last one is returned. The "no addresses" text is
  // only reached when the lookup returned an empty list.
  return last ? last : base::Errorf("dial tcp %s: no addresses", target);
}

base::Error ClientConn::Handshake(const base::Context& ctx, ssl_ctx_st* tls,
                                  const std::string& server_name) {
  ssl_ = SSL_new(tls);
  if (ssl_ == nullptr) return base::Errorf("tls: %s", SSLErrorText());
  SSL_set_fd(ssl_, fd_);
  SSL_set_verify(ssl_, SSL_VERIFY_PEER, nullptr);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
  in6_addr ip;
  // in6_addr is large enough to hold either address form. Only the success of inet_pton matters
  // here; the parsed address is discarded.
  const bool is_ip = inet_pton(AF_INET, server_name.c_str(), &ip) == 1 ||
                     inet_pton(AF_INET6, server_name.c_str(), &ip) == 1;
  if (is_ip) {
    // An IP address is checked against the certificate's IP entries, and no SNI is sent for it.
    X509_VERIFY_PARAM_set1_ip_asc(param, server_name.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl_, server_name.c_str());
    // The name goes out as SNI and must match the certificate. A wildcard only matches a whole
    // label, so "*.example.com" is accepted but "w*.example.com" is not.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, server_name.c_str(), 0);
  }
  for (;;) {
    int rc;
    {
      // The mutex is held only for the SSL call itself. It is released before Wait so that a
      // concurrent Close or another thread is not held up while this one sleeps.
      std::lock_guard<std::mutex> lock(ssl_mu_);
      rc = SSL_connect(ssl_);
    }
    if (rc == 1) return {};
    int code = SSL_get_error(ssl_, rc);
    // The non-blocking socket makes SSL_connect return WANT_READ or WANT_WRITE instead of
    // blocking. The handshake is resumed after the socket becomes ready.
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
      KIV_RETURN_IF_ERROR(
          Wait(ctx, code == SSL_ERROR_WANT_READ ? WaitFor::kRead : WaitFor::kWrite));
      continue;
    }
    // A failed certificate check is reported with its verification reason. Any other failure gets
    // the SSL error queue text.
    long verify = SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK) {
      return base::Errorf("tls: failed to verify certificate: %s",
                          X509_verify_cert_error_string(verify));
    }
    return base::Errorf("tls: handshake with %s failed: %s", remote_addr_, SSLErrorText());
  }
}

base::Error ClientConn::Wait(const base::Context& ctx, WaitFor what) {
  // The watch is created before the first check of ctx, so a cancellation that lands between that
  // check and poll still wakes poll.
  CancelWatch watch(ctx, wake_fd_);
  for (;;) {
    if (closed_.load()) return ErrClosedConn();
    if (base::Error err = ctx.Err()) return err;
    pollfd fds[2] = {{fd_, static_cast<short>(what == WaitFor::kRead ? POLLIN : POLLOUT), 0},
                     {wake_fd_, POLLIN, 0}};
    // There is no timeout: poll returns only when the socket is ready, the eventfd is signalled,
    // or poll fails.
    int rc = poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return SysError("poll", errno);
    }
    if (fds[1].revents != 0) {
      uint64_t count;
      // A single read of the eventfd resets its counter to zero, so a woken poll does not return
      // again for the same signal.
      [[maybe_unused]] ssize_t n = read(wake_fd_, &count, sizeof count);
      continue;  // re-check closed_ and ctx; a late signal of an earlier operation is harmless
    }
    // POLLERR and POLLHUP also count as ready. The next recv or send then reports the actual error
    // or EOF.
    if (fds[0].revents != 0) return {};
  }
}

base::Result<size_t> ClientConn::Read(const base::Context& ctx, std::span<char> buf,
                                      bool wait_first) {
  // The first wait is skipped with TLS because OpenSSL may already hold decrypted bytes that poll
  // on the socket cannot see.
  if (wait_first && ssl_ == nullptr) KIV_RETURN_IF_ERROR(Wait(ctx, WaitFor::kRead));
  for (;;) {
    if (closed_.load()) return ErrClosedConn();
    if (ssl_ == nullptr) {
      // A result of 0 from recv is the peer's orderly close, and it is passed up as 0.
      ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return base::Errorf("read tcp %s: %s", remote_addr_, ErrnoText(errno));
      }
      KIV_RETURN_IF_ERROR(Wait(ctx, WaitFor::kRead));
      continue;
    }
    int rc, code;
    {
      std::lock_guard<std::mutex> lock(ssl_mu_);
      rc = SSL_read(ssl_, buf.data(), static_cast<int>(buf.size()));
      code = rc > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
    }
    if (rc > 0) return static_cast<size_t>(rc);
    // The peer sent a TLS close_notify, which is reported as a normal end of stream.
    if (code == SSL_ERROR_ZERO_RETURN) return size_t{0};
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
      KIV_RETURN_IF_ERROR(
          Wait(ctx, code == SSL_ERROR_WANT_READ ? WaitFor::kRead : WaitFor::kWrite));
      continue;
    }
    if (code == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return size_t{0};  // EOF without notify
    return base::Errorf("read tls %s: %s", remote_addr_, SSLErrorText());
  }
}

// Loops until every byte is accepted, because send and SSL_write may take only part of the data. A
// failure partway leaves bytes_written_ counting what did go out.
base::Error ClientConn::Write(const base::Context& ctx, std::string_view data) {
  while (!data.empty()) {
    if (closed_.load()) return ErrClosedConn();
    if (ssl_ == nullptr) {
      // MSG_NOSIGNAL makes a write to a peer that has closed fail with EPIPE instead of raising
      // SIGPIPE.
      ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        // The counter grows with each partial send, which lets a caller tell whether any of a
        // request left before a failure.
        bytes_written_ += static_cast<uint64_t>(n);
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return base::Errorf("write tcp %s: %s", remote_addr_, ErrnoText(errno));
      }
      KIV_RETURN_IF_ERROR(Wait(ctx, WaitFor::kWrite));
      continue;
    }
    int rc, code;
    {
      std::lock_guard<std::mutex> lock(ssl_mu_);
      rc = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
      code = rc > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
    }
    if (rc > 0) {
      bytes_written_ += static_cast<uint64_t>(rc);
      data.remove_prefix(static_cast<size_t>(rc));
      continue;
    }
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
      KIV_RETURN_IF_ERROR(
          Wait(ctx, code == SSL_ERROR_WANT_READ ? WaitFor::kRead : WaitFor::kWrite));
      continue;
    }
    return base::Errorf("write tls %s: %s", remote_addr_, SSLErrorText());
  }
  return {};
}

void ClientConn::CloseWrite() {
  if (ssl_ != nullptr) {
    std::lock_guard<std::mutex> lock(ssl_mu_);
    // Sends a TLS close_notify before the TCP half-close. Any error from the shutdown is dropped
    // along with the queue.
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  shutdown(fd_, SHUT_WR);
}

void ClientConn::Close() {
  // The flag is set before the eventfd is signalled, so a Wait that wakes sees closed_ and fails
  // with ErrClosedConn.
  closed_.store(true);
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof one);
  // shutdown, unlike close, keeps the descriptor number allocated while other threads may still be
  // polling it. The number is only freed in the destructor.
  shutdown(fd_, SHUT_RDWR);
}

bool ClientConn::IdleUsable() {
  if (closed_.load()) return false;
  pollfd pfd = {fd_, POLLIN, 0};
  // An idle connection has nothing to read: readable means closed by the peer or stray bytes,
  // except for TLS records that carry no application data (such as session tickets).
  if (poll(&pfd, 1, 0) == 0) return true;
  if (ssl_ == nullptr) return false;
  std::lock_guard<std::mutex> lock(ssl_mu_);
  char byte;
  // SSL_peek processes any pending non-data records. WANT_READ then means no application data is
  // waiting, so the connection is usable; data, EOF or an error make it unusable.
  int rc = SSL_peek(ssl_, &byte, 1);
  bool usable = rc <= 0 && SSL_get_error(ssl_, rc) == SSL_ERROR_WANT_READ;
  ERR_clear_error();
  return usable;
}

}  // namespace http
