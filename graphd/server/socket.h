// Blocking socket helpers for graphd's Bolt listener: one connection is served by one thread, so
// plain blocking reads and writes on a file descriptor are all it needs.
//
// Socket owns a connected descriptor and closes it on destruction. ReadFull and WriteAll retry on
// EINTR and short transfers; a closed peer reads as the error "EOF". Reads and writes end at the
// deadline set for them (none by default) with the error TimedOut(). Shutdown may be called from
// another thread to wake a blocked reader (the server does this when it stops).
//
// Thread safety: one thread reads and writes; Shutdown may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "libs/base/error.h"
#include "libs/base/result.h"

namespace graphd::server {

// "i/o timeout": a read, write or wait that reached its deadline.
const base::Error& TimedOut();

class Socket {
 public:
  using Clock = std::chrono::steady_clock;
  using Deadline = std::optional<Clock::time_point>;

  explicit Socket(int fd) : fd_(fd) {}
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  base::Error ReadFull(void* out, size_t n);
  // Reads what is there, at least one byte and at most n (blocking until one arrives).
  base::Result<size_t> ReadSome(void* out, size_t n);
  base::Error WriteAll(const void* data, size_t n);
  // Waits until a read would not block (bytes, the end of the stream or an error are there).
  base::Error WaitReadable(Deadline deadline);
  void SetReadDeadline(Deadline deadline) { read_deadline_ = deadline; }
  void SetWriteDeadline(Deadline deadline) { write_deadline_ = deadline; }
  void Shutdown();
  int fd() const { return fd_; }

 private:
  // Waits for `events` (POLLIN or POLLOUT) until the deadline.
  base::Error Wait(short events, Deadline deadline);

  int fd_;
  Deadline read_deadline_;
  Deadline write_deadline_;
};

// A listening TCP socket on host:port ("127.0.0.1:7687", ":7687", "[::1]:7687"); port 0 picks a
// free port.
struct Listener {
  int fd = -1;
  int port = 0;  // the bound port
};
base::Result<Listener> Listen(const std::string& address);

// The text "host:port" split; fails for a missing port.
base::Result<std::pair<std::string, int>> SplitHostPort(const std::string& address);

}  // namespace graphd::server
