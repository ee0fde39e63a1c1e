// Plays arbitrary bytes as a client against one Bolt session over a socket pair: handshake,
// messages in any order and state, and statements on an in-memory engine. The session must
// answer or close, never crash, and end once the client's bytes run out.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

#include "graphd/engine.h"
#include "graphd/server/auth.h"
#include "graphd/server/bolt_session.h"
#include "libs/logger/logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static graphd::Engine* engine = graphd::Engine::Open({}).value().release();
  static const graphd::server::Authenticator auth({{"kiv", "kiv", {}}}, {}, false);
  static const graphd::server::SessionOptions options = [] {
    graphd::server::SessionOptions o;
    o.max_message_bytes = 1 << 20;
    return o;
  }();
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  graphd::server::BoltSession session(*engine, auth, options,
                                      std::make_unique<graphd::server::Socket>(fds[0]), "fuzz",
                                      logger::MakeLogger(logger::Level::kError, false, {}));
  // The client side writes everything, then half-closes; a reader drains the replies.
  std::thread client([&] {
    size_t off = 0;
    while (off < size) {
      ssize_t n = ::send(fds[1], data + off, size - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::shutdown(fds[1], SHUT_WR);
  });
  std::thread drain([&] {
    char buf[4096];
    while (::recv(fds[1], buf, sizeof buf, 0) > 0) {
    }
  });
  session.Serve();
  client.join();
  ::shutdown(fds[1], SHUT_RDWR);
  drain.join();
  ::close(fds[1]);
  return 0;
}
