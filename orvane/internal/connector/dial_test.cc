/*
 * Tests Dial and SplitHostPort against real sockets on the local machine: loopback TCP listeners
 * that never accept, and a Unix-domain socket in the temp directory. Each Dial test checks either
 * the socket option Dial sets or how a failure is classified: refused, timed out or cancelled.
 * SplitHostPort is checked against a table of addresses, each with its expected host and port or
 * its exact error text.
 */
#include "orvane/internal/connector/dial.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "orvane/internal/errorutil/functions.h"

namespace orvane::connector {
namespace {

using namespace std::chrono_literals;

// A loopback TCP listener that never accepts; `backlog` 0 leaves room for one queued connection.
class Listener {
 public:
  // The port is left at zero, so bind takes any free port; getsockname then reads back the port
  // the kernel chose.
  explicit Listener(int backlog = 16) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, backlog), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd_); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_;
};

TEST(DialTest, KeepAliveFollowsTheSetting) {
  Listener listener;
  // The same listener serves both dials: it never accepts, and each connection waits in its
  // backlog until closed.
  for (bool keepalive : {true, false}) {
    base::Result<int> fd = Dial(base::Background(), "tcp", listener.address(), 5s, keepalive);
    ASSERT_TRUE(fd.ok()) << fd.error().Message();
    int on = -1;
    socklen_t len = sizeof on;
    ASSERT_EQ(::getsockopt(*fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len), 0);
    // SO_KEEPALIVE reads back as nonzero when on, so only its truth is compared.
    EXPECT_EQ(on != 0, keepalive);
    ::close(*fd);
  }
}

TEST(DialTest, RefusedConnectIsNoTimeout) {
  int port;
  {
    // The listener closes at the end of this block, so the port it held has no listener and the
    // connect is refused.
    Listener closed_again;
    port = closed_again.port();
  }
  const std::string address = "127.0.0.1:" + std::to_string(port);
  base::Result<int> fd = Dial(base::Background(), "tcp", address, 5s, true);
  ASSERT_FALSE(fd.ok());
  // The expected text is "dial tcp ", then the address, then the system's reason after a colon.
  EXPECT_EQ(fd.error().Message(), "dial tcp " + address + ": Connection refused");
  EXPECT_FALSE(errorutil::IsTimeoutError(fd.error()));
}

TEST(DialTest, ConnectPastTheTimeLimitIsATimeout) {
  Listener full(/*backlog=*/0);
  // Fill the accept queue; the next connect's handshake is then left unanswered.
  std::vector<int> queued;
  // Starts as an error so the loop result is never mistaken for a connected socket.
  base::Result<int> fd = base::New("not dialled");
  // Up to 8 dials: each one that connects fills the queue further, and the first one that fails
  // ends the loop; if all 8 connect, the assertion below fails.
  for (int i = 0; i < 8; ++i) {
    fd = Dial(base::Background(), "tcp", full.address(), 200ms, true);
    if (!fd.ok()) break;
    queued.push_back(*fd);
  }
  // Closed before the assertions, so a failed assertion leaves no sockets open.
  for (int q : queued) ::close(q);
  ASSERT_FALSE(fd.ok());
  EXPECT_TRUE(errorutil::IsTimeoutError(fd.error())) << fd.error().Message();
}

TEST(DialTest, EndedContextStopsTheDial) {
  Listener listener;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelled before Dial is called, so Dial must return the Context's error rather than connect.
  cancel();
  EXPECT_EQ(Dial(ctx, "tcp", listener.address(), 5s, true).error(), base::Canceled());
}

TEST(DialTest, LocalSocket) {
  // The process id makes the path unique per test run.
  const std::string path =
      (std::filesystem::temp_directory_path() / ("kiv-dial-" + std::to_string(::getpid())))
          .string();
  ::unlink(path.c_str());
  int lfd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // snprintf cuts the path to fit sun_path, so a long temp path is shortened rather than
  // overflowing.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);

  base::Result<int> fd = Dial(base::Background(), "unix", path, 5s, true);
  ASSERT_TRUE(fd.ok()) << fd.error().Message();
  ::close(*fd);
  ::close(lfd);
  ::unlink(path.c_str());
  // With the socket file removed, a dial to the same path must fail.
  EXPECT_FALSE(Dial(base::Background(), "unix", path, 5s, true).ok());
}

TEST(SplitHostPortTest, Forms) {
  struct Case {
    std::string address;
    std::string host;
    std::string port;
    std::string error;
  };
  const Case cases[] = {
      {"localhost:7687", "localhost", "7687", ""},
      {"[::1]:7687", "::1", "7687", ""},
      {"localhost", "", "", "address localhost: missing port in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"::1:7687", "", "", "address ::1:7687: too many colons in address"},
  };
  for (const Case& c : cases) {
    base::Result<HostPort> got = SplitHostPort(c.address);
    // An empty expected error marks a case that must succeed.
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.address;
      EXPECT_EQ(got->host, c.host);
      EXPECT_EQ(got->port, c.port);
    } else {
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

}  // namespace
}  // namespace orvane::connector
