/*
 * Runs the Bolt listener: Start binds, then one acceptor thread takes connections and gives each a
 * BoltSession on a detached thread, tracked in sessions_ under mu_. ServeConnection removes a
 * session when it ends and signals idle_ once none remain; Stop sets stopping_, stops every
 * session, shuts the listener down and waits for that signal. Accept failures are retried after a
 * growing pause in BackOff.
 */
#include "graphd/server/bolt_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "graphd/server/socket.h"

namespace graphd::server {

BoltServer::BoltServer(Engine& engine, const Authenticator& auth, SessionOptions options,
                       logger::Logger log, ServerLimits limits)
    : engine_(engine),
      auth_(auth),
      options_(std::move(options)),
      log_(std::move(log)),
      limits_(limits) {}

BoltServer::~BoltServer() { Stop(); }

base::Result<int> BoltServer::Start(const std::string& address) {
  // The hangup watcher starts before listening, since every session is handed it.
  KIV_ASSIGN_OR_RETURN(hangups_, HangupWatcher::Start());
  KIV_ASSIGN_OR_RETURN(Listener listener, Listen(address));
  listen_fd_ = listener.fd;
  acceptor_ = std::thread([this, fd = listen_fd_] { AcceptLoop(fd); });
  return listener.port;
}

// The pause starts at 5 ms and doubles per further failure, capped at 1 s (5, 10, 20, ... 640,
// then 1000); only the first failure of a run is logged.
void BoltServer::BackOff(int error, std::chrono::milliseconds* backoff) {
  std::unique_lock lock(mu_);
  if (*backoff == std::chrono::milliseconds(0)) {
    log_.Warn("Bolt accept failed; retrying", {{"error", std::string(std::strerror(error))}});
    *backoff = std::chrono::milliseconds(5);
  } else {
    *backoff = std::min<std::chrono::milliseconds>(*backoff * 2, std::chrono::seconds(1));
  }
  stopped_.wait_for(lock, *backoff, [this] { return stopping_; });
}

void BoltServer::AcceptLoop(int listen_fd) {
  std::chrono::milliseconds backoff(0);  // 0 while accepting works
  for (;;) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      {
        std::lock_guard lock(mu_);
        // A failure after Stop shut the listener down ends the loop instead of backing off.
        if (stopping_) return;  // Stop shut the listener down
      }
      // These fail one connection only, so accepting resumes at once.
      if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
      if (error == EBADF || error == EINVAL || error == ENOTSOCK) return;  // no listener left
      // EMFILE, ENFILE, ENOBUFS, ENOMEM and the rest: the condition passes, the listener stays.
      BackOff(error, &backoff);
      continue;
    }
    if (backoff.count() != 0) {
      log_.Info("Bolt accepting again");
      backoff = std::chrono::milliseconds(0);
    }
    std::unique_lock lock(mu_);
    // A connection accepted while Stop runs is closed here, so it never gets a session that Stop
    // would miss.
    if (stopping_) {
      ::close(fd);
      return;
    }
    // refusing_ keeps the limit to one log line per run of refusals; the next admitted connection
    // clears it.
    if (sessions_.size() >= limits_.max_connections) {
      if (!refusing_) {
        log_.Warn("Bolt connection limit reached; closing new connections",
                  {{"max_connections", static_cast<int64_t>(limits_.max_connections)}});
        refusing_ = true;
      }
      ::close(fd);
      continue;
    }
    refusing_ = false;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto session = std::make_shared<BoltSession>(engine_, auth_, options_,
                                                 std::make_unique<Socket>(fd),
                                                 "bolt-" + std::to_string(next_id_++), log_,
                                                 hangups_.get());
    // The session enters sessions_ before its thread starts, so Stop finds it and waits for it.
    sessions_.insert(session);
    lock.unlock();
    try {
      std::thread([this, session] { ServeConnection(session); }).detach();
    } catch (const std::system_error& e) {
      // No thread for it: the connection is closed, the listener goes on.
      lock.lock();
      sessions_.erase(session);
      if (sessions_.empty()) idle_.notify_all();
      lock.unlock();
      BackOff(e.code().value(), &backoff);
    }
  }
}

void BoltServer::ServeConnection(std::shared_ptr<BoltSession> session) {
  session->Serve();
  std::lock_guard lock(mu_);
  sessions_.erase(session);
  if (sessions_.empty()) idle_.notify_all();
}

// Returns at once when never started or already stopping. The listener's descriptor is closed only
// after the acceptor has joined, so its number cannot be reused under accept4, and the watcher is
// dropped once no session remains to use it.
void BoltServer::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || listen_fd_ < 0) return;
    stopping_ = true;
    stopped_.notify_all();
    for (const auto& session : sessions_) session->Stop();
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return sessions_.empty(); });
  lock.unlock();
  hangups_.reset();
}

}  // namespace graphd::server
