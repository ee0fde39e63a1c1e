// A connected pair of sockets for tests: one side is the server's Socket, the other the test's.
#pragma once

#include <sys/socket.h>

#include <memory>
#include <vector>

#include "graphd/server/socket.h"

namespace graphd::server {

struct SocketPair {
  SocketPair() {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    server = std::make_unique<Socket>(fds[0]);
    client = std::make_unique<Socket>(fds[1]);
  }
  void Send(const std::vector<uint8_t>& bytes) { (void)client->WriteAll(bytes.data(), bytes.size()); }
  std::vector<uint8_t> Receive(size_t n) {
    std::vector<uint8_t> out(n);
    if (client->ReadFull(out.data(), n)) out.clear();
    return out;
  }
  std::unique_ptr<Socket> server;
  std::unique_ptr<Socket> client;
};

}  // namespace graphd::server
