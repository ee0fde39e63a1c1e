// GraphdServer: graphd's Bolt server in the test's own process, on a loopback port, with the user
// kiv (password "secret"), the database kiv as the default one, the highest Bolt version given,
// and its own address as the one its routing tables advertise.
//
// Thread safety: made and destroyed by the test's thread; the server serves on its own threads.
#pragma once

#include <memory>
#include <string>

#include "graphd/engine.h"
#include "graphd/server/auth.h"
#include "graphd/server/bolt_server.h"

namespace orvane::servertest {

class GraphdServer {
 public:
  explicit GraphdServer(graphd::server::BoltVersion max_version);
  ~GraphdServer();

  // "127.0.0.1:<port>"; empty when the server did not start.
  const std::string& Address() const { return address_; }

 private:
  std::unique_ptr<graphd::Engine> engine_;
  std::unique_ptr<graphd::server::Authenticator> auth_;
  std::unique_ptr<graphd::server::BoltServer> server_;
  std::string address_;
};

}  // namespace orvane::servertest
