// BoltServer: graphd's Bolt listener. Accepts connections on one thread and serves each on a
// thread of its own (BoltSession).
//
// At most `max_connections` connections are served at once; one more is closed as soon as it is
// accepted. Accept failures never end the listener: when the process or the system is out of
// descriptors (or memory) the acceptor logs once, backs off (up to a second) and tries again.
// Listeners are descriptors handed to AcceptLoop, so another kind of listener can share the
// connection limit, the sessions and Stop.
//
// Stop closes the listener, wakes every connection (rolling back their open transactions) and
// waits until all connection threads have ended.
//
// Thread safety: Start and Stop are called by the owner's thread; sessions run on their own.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "graphd/engine.h"
#include "graphd/server/auth.h"
#include "graphd/server/bolt_session.h"
#include "graphd/server/hangup_watcher.h"
#include "libs/base/result.h"
#include "libs/logger/logger.h"

namespace graphd::server {

struct ServerLimits {
  size_t max_connections = 1000;
};

class BoltServer {
 public:
  BoltServer(Engine& engine, const Authenticator& auth, SessionOptions options,
             logger::Logger log, ServerLimits limits = {});
  ~BoltServer();

  // Binds the address and starts accepting; returns the bound port.
  base::Result<int> Start(const std::string& address);
  void Stop();

 private:
  void AcceptLoop(int listen_fd);
  // Waits `*backoff` (unless Stop comes first) after an accept failure, doubling it up to 1 s.
  void BackOff(int error, std::chrono::milliseconds* backoff);
  void ServeConnection(std::shared_ptr<BoltSession> session);

  Engine& engine_;
  const Authenticator& auth_;
  const SessionOptions options_;
  logger::Logger log_;
  const ServerLimits limits_;
  std::unique_ptr<HangupWatcher> hangups_;
  int listen_fd_ = -1;
  std::thread acceptor_;

  std::mutex mu_;
  std::condition_variable idle_;     // sessions_ became empty
  std::condition_variable stopped_;  // stopping_ became true
  std::set<std::shared_ptr<BoltSession>> sessions_;
  bool stopping_ = false;
  bool refusing_ = false;  // the last connection was refused for the limit (logged once)
  uint64_t next_id_ = 0;
};

}  // namespace graphd::server
