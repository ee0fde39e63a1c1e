// BoltServer: graphd's Bolt listener. Accepts connections on one thread and serves each on a
// thread of its own (BoltSession).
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
#include "libs/base/result.h"
#include "libs/logger/logger.h"

namespace graphd::server {

class BoltServer {
 public:
  BoltServer(Engine& engine, const Authenticator& auth, SessionOptions options,
             logger::Logger log);
  ~BoltServer();

  // Binds the address and starts accepting; returns the bound port.
  base::Result<int> Start(const std::string& address);
  void Stop();

 private:
  void AcceptLoop();
  void ServeConnection(std::shared_ptr<BoltSession> session);

  Engine& engine_;
  const Authenticator& auth_;
  const SessionOptions options_;
  logger::Logger log_;
  int listen_fd_ = -1;
  std::thread acceptor_;

  std::mutex mu_;
  std::condition_variable idle_;
  std::set<std::shared_ptr<BoltSession>> sessions_;
  bool stopping_ = false;
  uint64_t next_id_ = 0;
};

}  // namespace graphd::server
