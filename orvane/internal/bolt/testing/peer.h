// ScriptedPeer: a Bolt server on loopback for the transport's tests, for what graphd cannot be
// made to do. It listens on 127.0.0.1 at a port the system picks, reads each connection's 20-byte
// handshake and answers the version the test states (or any bytes it gives, such as "HTTP" or a
// manifest offer, after which it reads the client's choice: four bytes and a varint), then serves
// the conversation with a ScriptedServer over the peer's Script. Every handshake and every decoded
// request is recorded.
//
// Each accepted connection is served on a thread of its own; the destructor stops them all.
//
// Thread safety: the accessors may be called from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvane/internal/bolt/testing/script.h"

namespace orvane::bolt::testing {

struct PeerOptions {
  ServerOptions server;
  int major = 5;
  int minor = 8;
  // Sent instead of 00 00 minor major when not empty.
  Bytes handshake_answer;
  // After the answer, read the client's manifest choice (four bytes, then a varint).
  bool manifest = false;
  // Close the connection right after the handshake answer.
  bool close_after_handshake = false;
};

class ScriptedPeer {
 public:
  explicit ScriptedPeer(PeerOptions options);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  // "127.0.0.1:<port>".
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }
  Script& script() { return script_; }

  // The 20 handshake bytes of every connection, in the order they arrived.
  std::vector<Bytes> Handshakes() const;
  // The manifest choice bytes of every connection that made one.
  std::vector<Bytes> ManifestChoices() const;
  int Accepted() const { return accepted_.load(); }
  // Waits until every conversation accepted so far has ended (the client closed it or said
  // GOODBYE), so that everything it sent is recorded.
  void WaitConversations();

 private:
  void AcceptLoop();
  void Serve(int fd);
  // Waits for fd to be readable (or the peer to stop); false when stopping.
  bool WaitReadable(int fd) const;
  bool ReadExact(int fd, uint8_t* buf, size_t n) const;
  static bool WriteAll(int fd, const Bytes& bytes);

  PeerOptions options_;
  Script script_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> accepted_{0};
  mutable std::mutex mu_;
  std::vector<Bytes> handshakes_;
  std::vector<Bytes> choices_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace orvane::bolt::testing
