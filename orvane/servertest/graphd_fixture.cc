/*
 * Starts an in-process graphd with a kiv database and user, and serves it over Bolt on a loopback
 * port found by FreePort, advertising that same address. Any failing step returns early and leaves
 * the address empty, which tests check before use. The destructor stops the server only if one was
 * created.
 */
#include "orvane/servertest/graphd_fixture.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "libs/logger/logger.h"

namespace orvane::servertest {
namespace {

// A loopback port that was free a moment ago: the routing tables must name the server's own
// address, which is known only once a port is chosen.
int FreePort() {
  // Returns 0 on any failure. Binding port 0 lets the kernel choose one, getsockname reads it
  // back, and closing the socket releases it for the server.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace

GraphdServer::GraphdServer(graphd::server::BoltVersion max_version) {
  auto engine = graphd::Engine::Open({});
  if (!engine.ok()) return;
  engine_ = std::move(*engine);
  auto created = engine_->RunAutoCommit("system", graphd::Principal{"kiv", {"admin"}},
                                        graphd::AccessMode::kWrite, "CREATE DATABASE kiv WAIT", {});
  // A non-empty error from Discard means the database was not created, so no server is started.
  if (!created.ok() || (*created)->Discard(base::Background())) return;
  auth_ = std::make_unique<graphd::server::Authenticator>(
      std::vector<graphd::server::UserEntry>{{"kiv", "secret", {"admin"}}},
      std::vector<graphd::server::TokenEntry>{}, false,
      [] { return std::chrono::system_clock::now(); });
  const std::string address = "127.0.0.1:" + std::to_string(FreePort());
  graphd::server::SessionOptions options;
  options.max_version = max_version;
  options.advertised_address = address;
  options.default_database = "kiv";
  server_ = std::make_unique<graphd::server::BoltServer>(
      *engine_, *auth_, options, logger::MakeLogger(logger::Level::kError, false, {}));
  // address_ is set only after Start succeeds, so Address() stays empty after any failure.
  if (server_->Start(address).ok()) address_ = address;
}

GraphdServer::~GraphdServer() {
  if (server_) server_->Stop();
}

}  // namespace orvane::servertest
