#include "graphd/server/bolt_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "graphd/server/socket.h"

namespace graphd::server {

BoltServer::BoltServer(Engine& engine, const Authenticator& auth, SessionOptions options,
                       logger::Logger log)
    : engine_(engine), auth_(auth), options_(std::move(options)), log_(std::move(log)) {}

BoltServer::~BoltServer() { Stop(); }

base::Result<int> BoltServer::Start(const std::string& address) {
  KIV_ASSIGN_OR_RETURN(Listener listener, Listen(address));
  listen_fd_ = listener.fd;
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return listener.port;
}

void BoltServer::AcceptLoop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // the listener was shut down
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::unique_lock lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    auto session = std::make_shared<BoltSession>(engine_, auth_, options_,
                                                 std::make_unique<Socket>(fd),
                                                 "bolt-" + std::to_string(next_id_++), log_);
    sessions_.insert(session);
    lock.unlock();
    std::thread([this, session] { ServeConnection(session); }).detach();
  }
}

void BoltServer::ServeConnection(std::shared_ptr<BoltSession> session) {
  session->Serve();
  std::lock_guard lock(mu_);
  sessions_.erase(session);
  if (sessions_.empty()) idle_.notify_all();
}

void BoltServer::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || listen_fd_ < 0) return;
    stopping_ = true;
    for (const auto& session : sessions_) session->Stop();
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return sessions_.empty(); });
}

}  // namespace graphd::server
