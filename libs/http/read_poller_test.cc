#include "libs/http/read_poller.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace http {
namespace {

namespace asio = boost::asio;

// One end of a socket pair, registered with the poller, counting the edges it is told of.
struct Peer final : ReadPoller::Reader {
  Peer() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0); }
  ~Peer() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  void OnReadable() override {
    ++edges;
    char buf[64];
    while (::read(fds[0], buf, sizeof buf) > 0) {
    }
  }
  void Send() { ASSERT_EQ(::write(fds[1], "x", 1), 1); }
  int fds[2] = {-1, -1};
  int edges = 0;
};

// Runs what is ready, without waiting: the bytes are sent before, so the sockets are readable.
void Drain(asio::io_context& ioc) {
  ioc.restart();
  ioc.poll();
}

TEST(ReadPollerTest, ReportsEachReadableSocketAndStopsWaitingWhenNoneIsLeft) {
  asio::io_context ioc(1);
  ReadPoller& poller = asio::use_service<ReadPoller>(ioc);
  Peer a, b;
  ASSERT_TRUE(poller.Add(a.fds[0], &a));
  ASSERT_TRUE(poller.Add(b.fds[0], &b));

  a.Send();
  Drain(ioc);
  EXPECT_EQ(a.edges, 1);
  EXPECT_EQ(b.edges, 0);

  // Both at once are served from one wake-up; a socket taken out is not reported.
  a.Send();
  b.Send();
  Drain(ioc);
  EXPECT_EQ(a.edges, 2);
  EXPECT_EQ(b.edges, 1);
  poller.Remove(b.fds[0]);
  b.Send();
  Drain(ioc);
  EXPECT_EQ(b.edges, 1);

  // With no socket left the poller holds no work: the loop runs out of it and stops by itself.
  poller.Remove(a.fds[0]);
  ioc.restart();
  ioc.run_for(std::chrono::seconds(10));
  EXPECT_TRUE(ioc.stopped());
  // And a socket added after that is waited on again.
  ASSERT_TRUE(poller.Add(a.fds[0], &a));
  a.Send();
  Drain(ioc);
  EXPECT_EQ(a.edges, 3);
  poller.Remove(a.fds[0]);
  ioc.restart();
  ioc.run_for(std::chrono::seconds(10));
  EXPECT_TRUE(ioc.stopped());
}

}  // namespace
}  // namespace http
