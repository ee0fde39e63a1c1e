// ScriptServer: a loopback HTTP/1.1 server for tests of clients and proxies. Each request's head
// (and body) is handed to a script that returns the raw reply bytes.
//
// Thread safety: the script runs on the server's connection threads.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace http {

// Answers each request with a scripted reply; `close_after` ends the connection after it. A
// script may also take the connection over (`take_over`), for upgrade tests.
class ScriptServer {
 public:
  struct Reply {
    Reply(std::string b = "", bool close = false) : bytes(std::move(b)), close_after(close) {}
    std::string bytes;
    bool close_after;
    // Runs after the reply was written and uses the connection from then on (the server closes
    // it when it stops).
    std::function<void(int fd)> take_over;
  };
  using Script = std::function<Reply(const std::string& head)>;

  explicit ScriptServer(Script script) : script_(std::move(script)) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listen_fd_, 16);
    socklen_t len = sizeof addr;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { AcceptLoop(); });
  }
  ~ScriptServer() {
    shutdown(listen_fd_, SHUT_RDWR);
    close(listen_fd_);
    thread_.join();
    {
      // Connections kept alive by a client's pool end here too.
      std::lock_guard<std::mutex> lock(mu_);
      for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : conns_) t.join();
    for (int fd : open_fds_) close(fd);
  }

  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }
  int connections() const { return connections_.load(); }
  std::vector<std::string> heads() {
    std::lock_guard<std::mutex> lock(mu_);
    return heads_;
  }

 private:
  void AcceptLoop() {
    for (;;) {
      int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      ++connections_;
      {
        std::lock_guard<std::mutex> lock(mu_);
        open_fds_.push_back(fd);
      }
      conns_.emplace_back([this, fd] { Serve(fd); });
    }
  }
  void Serve(int fd) {
    std::string buffer;
    char chunk[4096];
    for (;;) {
      size_t end;
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) {
          shutdown(fd, SHUT_RDWR);
          return;
        }
        buffer.append(chunk, static_cast<size_t>(n));
      }
      std::string head = buffer.substr(0, end + 4);
      buffer.erase(0, end + 4);
      size_t cl = head.find("Content-Length: ");
      size_t body_len = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 16));
      while (buffer.size() < body_len) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<size_t>(n));
      }
      head += buffer.substr(0, body_len);
      buffer.erase(0, std::min(body_len, buffer.size()));
      {
        std::lock_guard<std::mutex> lock(mu_);
        heads_.push_back(head);
      }
      Reply reply = script_(head);
      if (!reply.bytes.empty()) {
        [[maybe_unused]] ssize_t n = write(fd, reply.bytes.data(), reply.bytes.size());
      }
      if (reply.take_over) {
        reply.take_over(fd);
        return;
      }
      if (reply.close_after) {
        shutdown(fd, SHUT_RDWR);
        return;
      }
    }
  }

  Script script_;
  int listen_fd_;
  int port_;
  std::thread thread_;
  std::vector<std::thread> conns_;
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::vector<std::string> heads_;
  std::vector<int> open_fds_;
};

}  // namespace http
