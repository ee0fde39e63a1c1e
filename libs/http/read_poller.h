// ReadPoller: tells plain-socket connections of one I/O thread when bytes (or an end) arrived,
// from an edge-triggered epoll set of that thread's own. A connection registers its socket once;
// waiting for its next request then costs no system call, where a readiness wait through the
// event loop re-arms the socket with epoll_ctl every time. The loop itself waits on the poller's
// epoll descriptor, and each wake-up serves every connection that became readable.
//
// Thread safety: one poller per io_context (an Asio service), used only on the thread that runs
// that io_context, which must be a single thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstddef>

namespace http {

class ReadPoller final : public boost::asio::execution_context::service {
 public:
  // What a registered socket's owner is told. OnReadable runs on the I/O thread, from the event
  // loop; the reader must stay alive until it has removed its socket, on this thread.
  class Reader {
   public:
    virtual void OnReadable() = 0;

   protected:
    ~Reader() = default;
  };

  static inline boost::asio::execution_context::id id;

  explicit ReadPoller(boost::asio::io_context& ioc);
  ~ReadPoller() override;
  ReadPoller(const ReadPoller&) = delete;
  ReadPoller& operator=(const ReadPoller&) = delete;

  // Adds the socket fd, to be reported to reader on every edge of readability, until Remove. False when it cannot be added (the poller could
  // not be made, or the kernel's limit on watched descriptors): the caller waits the usual way.
  bool Add(int fd, Reader* reader);
  // Takes out a socket that Add took, before it is closed: a copy of the descriptor elsewhere
  // (a child process's) would keep it in the set otherwise. The poller waits only while it has
  // sockets, so that an io_context with no connections runs out of work and can stop.
  void Remove(int fd);

 private:
  void shutdown() override;
  // Waits, through the event loop, for the set to hold ready sockets, and then serves them.
  void Arm();
  void ServeReady();

  int epoll_fd_ = -1;
  boost::asio::posix::stream_descriptor descriptor_;
  bool armed_ = false;   // a wait for the set is pending
  size_t sockets_ = 0;   // registered and not yet closed
};

}  // namespace http
