// ConnectionLink: what a response writer and a taken-over stream need of their HTTP/1.1
// connection, and Waiter, the rendezvous on which a handler thread waits for the connection's I/O
// thread. The connection (server_session.cc) implements the link; every method may be called
// from a handler thread and posts its work to the connection's own I/O thread.
//
// Thread safety: as each method says; Waiter is set by one thread and waited on by another.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "libs/http/conn.h"

namespace http {

// The outcome of one operation on the I/O thread: bytes moved, the end of the stream, or an error
// text (empty when fine).
struct IoResult {
  size_t n = 0;
  bool eof = false;
  std::string error;
};

// A one-shot rendezvous between a handler thread and an I/O thread.
class Waiter {
 public:
  void Set(IoResult result) {
    std::lock_guard lock(mu_);
    result_ = std::move(result);
    done_ = true;
    cv_.notify_all();
  }
  IoResult Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return done_; });
    return std::move(result_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  IoResult result_;
};

class ConnectionLink {
 public:
  virtual ~ConnectionLink() = default;

  // True once the socket is closed (by the client, a limit or the server); any thread.
  virtual bool closed() const = 0;
  virtual bool server_shutting_down() const = 0;
  virtual const std::string& remote_addr() const = 0;

  // Queues bytes for the client. `waiter`, when given, is told when they are written (or the
  // write failed or timed out); `final` marks the end of the response, after which `keep_alive`
  // says whether the connection goes on.
  virtual void PostWrite(std::string bytes, Waiter* waiter, bool final, bool keep_alive) = 0;
  // Queues `length` bytes of the file `fd` (the link closes it) from `offset`: sent with sendfile
  // on plain sockets, read a buffer at a time over TLS. `waiter`, when given, is told when they
  // are written.
  virtual void PostFile(int fd, int64_t offset, int64_t length, Waiter* waiter) = 0;
  // The final bytes of a keep-alive response, sent from the handler's thread when the socket
  // takes them at once; false when they must go by PostWrite.
  virtual bool FinishDirectly(const std::string& bytes) = 0;
  // The response ended without more bytes; the connection closes unless `keep_alive`.
  virtual void RequestDone(bool keep_alive) = 0;

  // The taken-over stream's operations.
  virtual void PostRawRead(std::span<char> buf, Waiter* waiter) = 0;
  virtual void PostCloseWrite() = 0;
  virtual void PostClose() = 0;
  // Turns the connection into a raw stream that no longer counts for Shutdown.
  virtual std::unique_ptr<Conn> Detach() = 0;
};

}  // namespace http
