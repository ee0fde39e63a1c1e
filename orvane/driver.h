// Driver: the entry object of the database client. Made from a server URI and a token manager, it
// owns the client configuration, one connection pool, one router (routing tables for the orvane
// schemes, the fixed address for the bolt schemes) and hands out sessions. Nothing connects before
// a session needs a connection.
//
// URI schemes: bolt, bolt+s (TLS), bolt+ssc (TLS, certificate not checked), bolt+unix (a local
// socket at the URI's path), orvane, orvane+s, orvane+ssc (the routing forms). A host without a
// port gets 7687. The query of a routing URI is its routing context.
//
// Thread safety: every operation may be called from any thread; NewSession and Close are serialised
// by the driver's lock. Close is final; sessions made before it keep working until their borrows
// meet the closed pool.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/context.h"
#include "libs/base/error.h"
#include "libs/base/result.h"
#include "libs/http/url.h"
#include "orvane/auth/auth.h"
#include "orvane/auth/token_manager.h"
#include "orvane/bookmark_manager.h"
#include "orvane/config/config.h"
#include "orvane/internal/db/connector.h"
#include "orvane/internal/db/pool.h"
#include "orvane/internal/db/router.h"
#include "orvane/internal/db/transport.h"
#include "orvane/internal/homedb/cache.h"
#include "orvane/log/log.h"
#include "orvane/session.h"

namespace orvane {

// Changes the default configuration before the driver validates it.
using Configurer = std::function<void(config::Config&)>;

// "InvalidAuthenticationError: %s": the credentials given to VerifyAuthentication were refused.
// Unwraps to the server's error.
class InvalidAuthenticationError : public base::ErrorObject {
 public:
  explicit InvalidAuthenticationError(base::Error inner) : inner_(std::move(inner)) {}
  std::string Message() const override;
  base::Error Unwrap() const override { return inner_; }

 private:
  base::Error inner_;
};

// What a driver is built from: its transport and how it makes sessions.
struct DriverServices {
  internal::db::Transport Transport;
  std::function<decltype(MakeSession)> NewSession;
};

struct ExecuteQueryConfiguration;

class Driver {
 public:
  // Made by NewDriver.
  struct Parts;
  explicit Driver(Parts parts);
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;
  ~Driver();

  // The parsed URI, with the default port when it had none.
  http::URL Target() const;
  // A session; on a closed driver one that fails every operation with "Trying to create session on
  // closed driver".
  std::shared_ptr<Session> NewSession(const base::Context& ctx, SessionConfig config);
  // Whether a server can be reached and logged in to with the driver's credentials.
  base::Error VerifyConnectivity(const base::Context& ctx);
  // The address, agent and protocol version of a server of the home database.
  base::Result<ServerInfo> GetServerInfo(const base::Context& ctx);
  // Checks that the given credentials (none: the driver's token manager) are accepted; a refusal
  // is an InvalidAuthenticationError.
  base::Error VerifyAuthentication(const base::Context& ctx,
                                   const std::optional<auth::Token>& token);
  // True for the TLS schemes.
  bool IsEncrypted() const;
  // The bookmark manager of the one-call query helper; the same one on every call.
  std::shared_ptr<BookmarkManager> ExecuteQueryBookmarkManager();
  // Closes the pool; no error, also when called again.
  base::Error Close(const base::Context& ctx);

  // The validated configuration, shared with the pool, router, connector and sessions.
  const std::shared_ptr<const config::Config>& config() const { return config_; }

 private:
  // The one-call query opens its sessions through OpenSessionWithinCall.
  friend std::shared_ptr<Session> executeQuerySession(const base::Context& ctx, Driver& driver,
                                                      ExecuteQueryConfiguration& config);

  // `within_call`: the session lives only within a call that holds the driver, so it refers to
  // the parts the sessions share without counting itself among their owners; the calls of many
  // threads then write no count that all of them share.
  std::shared_ptr<Session> OpenSession(const base::Context& ctx, SessionConfig&& config,
                                       bool force_re_auth, bool within_call = false);

  const http::URL target_;
  const std::shared_ptr<const config::Config> config_;
  const std::shared_ptr<internal::db::Pool> pool_;
  // Set once by Close, under close_mutex_ (so that a second Close returns once the pool is
  // closed); sessions are refused from then on.
  std::atomic<bool> closed_{false};
  std::mutex close_mutex_;
  const internal::db::Connector connector_;
  const std::shared_ptr<internal::db::SessionRouter> router_;
  const std::string log_id_;
  const std::shared_ptr<log::Logger> log_;
  // Made with the driver: every one-call query reads it, and a check for a first call would cost
  // each of them more than the one allocation.
  const std::shared_ptr<BookmarkManager> execute_query_bookmark_manager_ = NewBookmarkManager();
  const std::shared_ptr<auth::TokenManager> auth_;
  const std::shared_ptr<homedb::Cache> cache_;
  // What every session shares (configuration, router, pool, cache, logger), made once.
  const std::shared_ptr<const SessionShared> session_shared_;
  const std::function<decltype(MakeSession)> new_session_;
};

// A driver for `target`. `token_manager` null means the "none" scheme. Fails with a UsageError for
// an unsupported URI or configuration, or with the URI parser's error.
base::Result<std::shared_ptr<Driver>> NewDriver(std::string_view target,
                                                std::shared_ptr<auth::TokenManager> token_manager,
                                                const std::vector<Configurer>& configurers = {});

// NewDriver over the given services instead of the client's own transport and sessions.
base::Result<std::shared_ptr<Driver>> NewDriverWithServices(
    std::string_view target, std::shared_ptr<auth::TokenManager> token_manager,
    const std::vector<Configurer>& configurers, const DriverServices& services);

}  // namespace orvane
