/*
 * Runs a loopback listener whose accept thread starts one serving thread per connection. Each
 * serving thread reads the handshake, writes the answer, may read a manifest choice, and then
 * passes bytes through a ScriptedServer. A self-pipe wakes every poll so the destructor can stop
 * the threads, and mu_ guards the shared recordings and the thread list.
 */
#include "orvane/internal/bolt/testing/peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace orvane::bolt::testing {

ScriptedPeer::ScriptedPeer(PeerOptions options) : options_(std::move(options)) {
  // The pipe's read end is polled alongside every socket, and the single byte the destructor
  // writes makes every wait return false.
  if (::pipe(stop_pipe_) != 0) std::abort();
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    std::perror("scripted peer: listen");
    std::abort();
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

ScriptedPeer::~ScriptedPeer() {
  // The acceptor is stopped and joined first, so no new serving thread is added to threads_ while
  // they are being joined.
  char c = 1;
  [[maybe_unused]] ssize_t n = ::write(stop_pipe_[1], &c, 1);
  acceptor_.join();
  {
    std::lock_guard lock(mu_);
    // Shutting the sockets down ends any recv or send that is in progress, so each serving thread
    // can return.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

void ScriptedPeer::WaitConversations() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // The threads are swapped out under the lock and joined outside it, because the acceptor and
    // serving threads take mu_ themselves; the destructor later joins only the threads accepted
    // after this call.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

std::vector<Bytes> ScriptedPeer::Handshakes() const {
  std::lock_guard lock(mu_);
  return handshakes_;
}

std::vector<Bytes> ScriptedPeer::ManifestChoices() const {
  std::lock_guard lock(mu_);
  return choices_;
}

bool ScriptedPeer::WaitReadable(int fd) const {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // An error other than EINTR, or any event on the stop pipe, counts as stopping even when fd is
    // readable too.
    if (n < 0 || fds[1].revents != 0) return false;
    return true;
  }
}

bool ScriptedPeer::ReadExact(int fd, uint8_t* buf, size_t n) const {
  size_t got = 0;
  while (got < n) {
    if (!WaitReadable(fd)) return false;
    ssize_t r = ::recv(fd, buf + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

bool ScriptedPeer::WriteAll(int fd, const Bytes& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t w = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (w <= 0) return false;
    off += static_cast<size_t>(w);
  }
  return true;
}

void ScriptedPeer::AcceptLoop() {
  for (;;) {
    if (!WaitReadable(listen_fd_)) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++accepted_;
    std::lock_guard lock(mu_);
    fds_.push_back(fd);
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

void ScriptedPeer::Serve(int fd) {
  Bytes hs(20);
  if (ReadExact(fd, hs.data(), hs.size())) {
    {
      std::lock_guard lock(mu_);
      handshakes_.push_back(hs);
    }
    Bytes answer = options_.handshake_answer;
    if (answer.empty()) {
      // With no bytes given, the answer is 00 00 minor major, so minor 4 and major 5 give {0, 0,
      // 4, 5}.
      answer = {0, 0, static_cast<uint8_t>(options_.minor), static_cast<uint8_t>(options_.major)};
    }
    bool ok = WriteAll(fd, answer);
    if (ok && options_.manifest) {
      Bytes choice(4);
      ok = ReadExact(fd, choice.data(), 4);
      // Starting at 0x80 enters the loop, which reads varint bytes until one has its high bit
      // clear; 0x80 then 0x01 stops after two bytes.
      uint8_t b = 0x80;
      while (ok && (b & 0x80) != 0) {
        ok = ReadExact(fd, &b, 1);
        if (ok) choice.push_back(b);
      }
      std::lock_guard lock(mu_);
      choices_.push_back(choice);
    }
    if (ok && !options_.close_after_handshake) {
      ScriptedServer server(options_.server, &script_);
      uint8_t buf[65536];
      while (!server.Closed()) {
        if (!WaitReadable(fd)) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        // Once the server is silent, client bytes are still read but dropped, so the connection
        // stays open with no replies.
        if (server.Silent()) continue;
        Bytes out;
        server.Feed(buf, static_cast<size_t>(n), &out);
        if (!WriteAll(fd, out)) break;
      }
    }
  }
  ::shutdown(fd, SHUT_RDWR);
  // The descriptor is closed by the destructor, after every thread has stopped using it.
}

}  // namespace orvane::bolt::testing
