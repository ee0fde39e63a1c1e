// ClientConn: one outgoing TCP (optionally TLS) connection of the HTTP client, with blocking
// reads and writes that a Context can interrupt.
//
// The socket is non-blocking and every wait is a poll on it and on an event descriptor that the
// Context's cancellation (or Close) signals, so no thread is spawned per operation. TLS uses
// OpenSSL; each SSL call runs under a mutex that is released while polling, so one thread may read
// while another writes (as the upgrade tunnel does).
//
// Thread safety: one reader and one writer at a time; Close from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "libs/base/context.h"
#include "libs/base/result.h"

struct ssl_st;
struct ssl_ctx_st;

namespace http {

class ClientConn {
 public:
  // Connects to host:port; with `tls` set, runs the handshake, verifying the peer against `tls`'s
  // trust store and `server_name` (a host name or an IP address).
  static base::Result<std::unique_ptr<ClientConn>> Dial(const base::Context& ctx,
                                                        const std::string& host,
                                                        const std::string& port, ssl_ctx_st* tls,
                                                        const std::string& server_name);
  ~ClientConn();
  ClientConn(const ClientConn&) = delete;
  ClientConn& operator=(const ClientConn&) = delete;

  // 0 means the peer closed its side. `wait_first` skips the first attempt, for reads that are
  // known to find nothing yet (the reply right after a request was sent).
  base::Result<size_t> Read(const base::Context& ctx, std::span<char> buf, bool wait_first = false);
  base::Error Write(const base::Context& ctx, std::string_view data);
  // Bytes Write has handed to the socket so far (by the thread that writes).
  uint64_t bytes_written() const { return bytes_written_; }
  void CloseWrite();
  // Wakes blocked operations, which then fail; the descriptor is released by the destructor.
  void Close();
  // For an idle pooled connection: false when the peer closed it or sent unexpected bytes.
  bool IdleUsable();
  std::string RemoteAddr() const { return remote_addr_; }

 private:
  ClientConn(int fd, std::string remote_addr);
  enum class WaitFor { kRead, kWrite };
  // Waits until the socket is ready; fails when ctx ends or Close is called.
  base::Error Wait(const base::Context& ctx, WaitFor what);
  base::Error Handshake(const base::Context& ctx, ssl_ctx_st* tls, const std::string& server_name);

  int fd_;
  int wake_fd_;
  std::string remote_addr_;
  std::atomic<bool> closed_{false};
  uint64_t bytes_written_ = 0;
  ssl_st* ssl_ = nullptr;
  std::mutex ssl_mu_;
};

// The error of an operation on a closed connection: "use of closed network connection".
const base::Error& ErrClosedConn();

}  // namespace http
