// Connector: turns a server address into an open, logged-in Bolt connection. It dials the socket
// (TCP with the connect time limit and keep-alive, or a local socket), runs the TLS handshake
// unless encryption is skipped (verifying the server's certificate against the system's roots or
// the configured ones, and its name against the host part of the address, unless verification is
// skipped), and hands the socket to the Bolt handshake and log-in. Failures to reach the server
// are told to the connection error listener; failures of the Bolt step are told by that step.
//
// The TLS settings are built once, when the connector is made; every connection gets its own
// session with the host name and, when a provider is configured, the client certificate it gives
// at that moment.
//
// Thread safety: Connect may run on many threads at once; the connector does not change after it
// is made.
#pragma once

#include <memory>
#include <string>

#include "libs/base/context.h"
#include "libs/base/error.h"
#include "libs/base/result.h"
#include "orvane/internal/bolt/handshake.h"
#include "orvane/internal/db/connection.h"
#include "orvane/internal/db/connector.h"
#include "orvane/internal/db/pool.h"
#include "orvane/log/log.h"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX, kept out of this header

namespace orvane::connector {

class Connector {
 public:
  // `classes`: the connection class of each protocol major version the client speaks.
  Connector(internal::db::Connector settings, bolt::ConnectionClasses classes);
  ~Connector();
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;

  base::Result<std::shared_ptr<internal::db::Connection>> Connect(
      const base::Context& ctx, const std::string& address, const internal::db::ReAuthToken& auth,
      internal::db::ConnectionErrorListener* listener,
      std::shared_ptr<log::BoltLogger> bolt_logger) const;

 private:
  // A TLS session over fd (owned from here on, on failure too), its handshake run within ctx.
  base::Result<std::unique_ptr<racing::Conn>> StartTls(const base::Context& ctx, int fd,
                                                       const std::string& address,
                                                       const std::string& host) const;

  const internal::db::Connector settings_;
  const bolt::ConnectionClasses classes_;
  const std::shared_ptr<log::Logger> log_;
  ssl_ctx_st* tls_ = nullptr;  // null when encryption is skipped or could not be set up
  base::Error tls_err_;        // why the TLS settings could not be made
};

}  // namespace orvane::connector
