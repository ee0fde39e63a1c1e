/*
 * Builds and runs the client driver. NewDriverWithServices parses the target URI and looks up its
 * scheme to choose network, encryption and routing. It then applies and validates the configurers
 * and wires the connector, pool, home-database cache and router, which is either a routing router
 * from the injected services or a DirectRouter. These reach the Driver constructor through Parts
 * and become the state every session shares. OpenSession makes sessions through the injected
 * factory. VerifyAuthentication and GetServerInfo each open a short-lived session and close it,
 * combining the errors. Close sets closed_ once and closes the pool; sessions asked for afterwards
 * are errored sessions.
 */
#include "orvane/driver.h"

#include <cstdint>
#include <limits>
#include <utility>

#include "libs/base/format.h"
#include "orvane/direct_router.h"
#include "orvane/internal/errorutil/errors.h"
#include "orvane/internal/errorutil/functions.h"

namespace orvane {

// The bundle the factory hands to the constructor, which moves each field into the driver.
// new_session has the signature of MakeSession.
struct Driver::Parts {
  http::URL target;
  std::shared_ptr<const config::Config> config;
  std::shared_ptr<internal::db::Pool> pool;
  internal::db::Connector connector;
  std::shared_ptr<internal::db::SessionRouter> router;
  std::string log_id;
  std::shared_ptr<log::Logger> log;
  std::shared_ptr<auth::TokenManager> auth;
  std::shared_ptr<homedb::Cache> cache;
  std::function<decltype(MakeSession)> new_session;
};

namespace {

// Appended when the URI names a host but no port.
constexpr char kDefaultPort[] = "7687";

base::Error Usage(std::string message) {
  return base::Make<errorutil::UsageError>(std::move(message));
}

struct Scheme {
  std::string_view name;
  bool routing;
  bool skip_encryption;
  bool skip_verify;
};

// Routing schemes get a routing router, and the others get a DirectRouter. "+s" encrypts and
// verifies, "+ssc" encrypts without verifying, and plain bolt, bolt+unix and orvane skip
// encryption.
constexpr Scheme kSchemes[] = {
    {"bolt", false, true, false},      {"bolt+s", false, false, false},
    {"bolt+ssc", false, false, true},  {"bolt+unix", false, true, false},
    {"orvane", true, true, false},     {"orvane+s", true, false, false},
    {"orvane+ssc", true, false, true},
};

// A linear search; an unknown name gives nullptr, which the factory turns into a usage error.
const Scheme* FindScheme(std::string_view name) {
  for (const Scheme& s : kSchemes) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Every query parameter with its trimmed value, and "address" = the URI's host and port.
base::Result<internal::db::RoutingContext> ParseRoutingContext(const http::URL& target) {
  internal::db::RoutingContext context;
  // Pairs that fail to decode are skipped.
  http::ParsedQuery query = http::ParseQuery(target.raw_query);
  // Each key needs exactly one non-blank value and may not be "address". A repeated key fails as
  // duplicated, and a value of only spaces fails as empty.
  for (const auto& [key, values] : query.values.map()) {
    if (values.size() > 1) return Usage(base::Sprintf("Duplicated routing context key '%s'", key));
    if (values.empty()) return Usage(base::Sprintf("Empty routing context key '%s'", key));
    std::string_view value = TrimSpace(values.front());
    if (value.empty()) {
      return Usage(base::Sprintf("Empty routing context value for key '%s'", key));
    }
    if (key == "address") {
      return Usage(base::Sprintf("Illegal key '%s' for routing context", key));
    }
    context[key] = std::string(value);
  }
  // Set last from the host, which already carries the default port when none was given.
  context["address"] = target.host;
  return context;
}

// Validates and normalises the configuration in place; the first failure ends the checks.
base::Error ValidateAndNormalise(config::Config& c) {
  using std::chrono::nanoseconds;
  // For limits, a negative or zero setting means no limit and is widened. A negative pool size
  // becomes int32 max, a non-positive lifetime becomes the largest duration, a negative
  // acquisition timeout becomes -1, and a negative connect timeout becomes 0. Zero pool size and
  // negative retry or liveness times are errors.
  if (c.MaxTransactionRetryTime < nanoseconds(0)) {
    return Usage("Maximum transaction retry time cannot be smaller than 0");
  }
  if (c.MaxConnectionPoolSize == 0) return Usage("Maximum connection pool cannot be 0");
  if (c.MaxConnectionPoolSize < 0) c.MaxConnectionPoolSize = std::numeric_limits<int32_t>::max();
  if (c.MaxConnectionLifetime <= nanoseconds(0)) c.MaxConnectionLifetime = nanoseconds::max();
  if (c.ConnectionAcquisitionTimeout < nanoseconds(0)) {
    c.ConnectionAcquisitionTimeout = nanoseconds(-1);
  }
  if (c.ConnectionLivenessCheckTimeout < nanoseconds(0)) {
    return Usage("Connection liveness check timeout cannot be smaller than 0");
  }
  if (c.SocketConnectTimeout < nanoseconds(0)) c.SocketConnectTimeout = nanoseconds(0);
  // Only one of the two notification filters may be set.
  if (!c.NotificationsDisabledCategories.DisabledCategories().empty() &&
      !c.NotificationsDisabledClassifications.DisabledClassifications().empty()) {
    return Usage(
        "Notifications cannot be disabled for both categories and classifications at the same "
        "time.");
  }
  return base::Error();
}

// Closes a session the driver opened for itself and combines its error after `previous`.
base::Error DeferredClose(const base::Context& ctx, Session& session, const base::Error& previous) {
  // The close error goes after `previous`, so the first failure leads.
  return errorutil::CombineErrors(previous, session.Close(ctx));
}

// Whether a refused log-in means that the credentials themselves are wrong.
bool IsInvalidAuthentication(const base::Error& err) {
  // An expired token counts as invalid credentials. Otherwise only a server error with one of
  // these three security codes does.
  if (std::dynamic_pointer_cast<const errorutil::TokenExpiredError>(err.shared())) return true;
  auto server = std::dynamic_pointer_cast<const db::OrvaneError>(err.shared());
  if (!server) return false;
  return server->Code == "Orv.ClientError.Security.CredentialsExpired" ||
         server->Code == "Orv.ClientError.Security.Forbidden" ||
         server->Code == "Orv.ClientError.Security.Unauthorized";
}

}  // namespace

// Prefixes the wrapped error's text.
std::string InvalidAuthenticationError::Message() const {
  return "InvalidAuthenticationError: " + errorutil::ErrorText(inner_);
}

// session_shared_ reads config_, router_, pool_, cache_, log_ and auth_, so those members must be
// declared before it to be initialised first. Its token is the driver's, with both flags false.
Driver::Driver(Parts parts)
    : target_(std::move(parts.target)),
      config_(std::move(parts.config)),
      pool_(std::move(parts.pool)),
      connector_(std::move(parts.connector)),
      router_(std::move(parts.router)),
      log_id_(std::move(parts.log_id)),
      log_(std::move(parts.log)),
      auth_(std::move(parts.auth)),
      cache_(std::move(parts.cache)),
      session_shared_(std::make_shared<const SessionShared>(SessionShared{
          config_, router_, pool_, cache_, log_, internal::db::ReAuthToken{auth_, false, false}})),
      new_session_(std::move(parts.new_session)) {}

Driver::~Driver() = default;

http::URL Driver::Target() const { return target_; }

// Follows the scheme: only bolt, bolt+unix and orvane skip encryption.
bool Driver::IsEncrypted() const { return !connector_.SkipEncryption; }

std::shared_ptr<Session> Driver::NewSession(const base::Context& ctx, SessionConfig config) {
  return OpenSession(ctx, std::move(config), false);
}

std::shared_ptr<Session> Driver::OpenSession(const base::Context& ctx, SessionConfig&& config,
                                             bool force_re_auth, bool within_call) {
  // A session with credentials of its own, or one that must log in again, gets a token of its
  // own; any other uses the driver's.
  std::optional<internal::db::ReAuthToken> auth;
  // A session's own credentials become a static token. A forced log-in without credentials reuses
  // the driver's manager flagged to re-authenticate. Otherwise auth stays empty and the session
  // uses the shared token.
  if (config.Auth) {
    auth = internal::db::ReAuthToken{auth::StaticTokenManager(*config.Auth), true, force_re_auth};
  } else if (force_re_auth) {
    auth = internal::db::ReAuthToken{auth_, false, true};
  }
  // Nothing a session is made from changes, so threads opening sessions at once share no lock.
  if (closed_.load(std::memory_order_acquire)) {
    return std::make_shared<ErroredSession>(Usage("Trying to create session on closed driver"));
  }
  if (within_call) {
    // No owner: copies of this pointer touch no count, and the caller keeps the driver alive.
    const std::shared_ptr<const SessionShared> borrowed(std::shared_ptr<const SessionShared>(),
                                                        session_shared_.get());
    return new_session_(ctx, borrowed, std::move(auth), std::move(config));
  }
  return new_session_(ctx, session_shared_, std::move(auth), std::move(config));
}

base::Error Driver::VerifyAuthentication(const base::Context& ctx,
                                         const std::optional<auth::Token>& token) {
  // The verification session targets the system database in write mode with a forced log-in. It
  // authenticates afresh with the given token, or with the driver's when the token is empty.
  SessionConfig config;
  config.DatabaseName = "system";
  config.Auth = token;
  config.AccessMode = AccessModeWrite;
  std::shared_ptr<Session> session = OpenSession(ctx, std::move(config), true);
  base::Error err = session->VerifyAuthentication(ctx);
  // Only credential failures are wrapped, so connection errors pass through unchanged.
  if (err && IsInvalidAuthentication(err)) err = base::Make<InvalidAuthenticationError>(err);
  return DeferredClose(ctx, *session, err);
}

base::Result<ServerInfo> Driver::GetServerInfo(const base::Context& ctx) {
  std::shared_ptr<Session> session = NewSession(ctx, SessionConfig{});
  base::Result<ServerInfo> info = session->GetServerInfo(ctx);
  // The info is returned only when both the query and the close succeed.
  base::Error err = DeferredClose(ctx, *session, info.error());
  if (err) return err;
  return info;
}

base::Error Driver::VerifyConnectivity(const base::Context& ctx) {
  // Connectivity counts as verified when a server-info round trip succeeds.
  return GetServerInfo(ctx).error();
}

std::shared_ptr<BookmarkManager> Driver::ExecuteQueryBookmarkManager() {
  // Every one-call query of every thread takes a count of the manager for as long as it runs. Each
  // thread takes it through an owner of its own, which holds one count of the manager: the counts
  // of the queries are then that owner's, on a line the other threads never write. The owner of
  // the last driver's manager a thread used stays with the thread until the thread uses another
  // driver's or ends.
  thread_local std::shared_ptr<BookmarkManager> through_own_count;
  // Compares raw pointers. The owner is rebuilt only when this thread last used another driver's
  // manager. The new owner is a heap shared_ptr holding one count, and the aliasing pointer
  // returned points at the manager itself.
  if (through_own_count.get() != execute_query_bookmark_manager_.get()) {
    through_own_count = std::shared_ptr<BookmarkManager>(
        std::make_shared<std::shared_ptr<BookmarkManager>>(execute_query_bookmark_manager_),
        execute_query_bookmark_manager_.get());
  }
  return through_own_count;
}

base::Error Driver::Close(const base::Context& ctx) {
  // The mutex serialises closers, and the exchange makes the pool close and the log line happen
  // once. Later calls return no error.
  std::lock_guard lock(close_mutex_);
  if (!closed_.exchange(true, std::memory_order_acq_rel)) {
    pool_->Close(ctx);
    log_->Infof("driver", log_id_, "Closed");
  }
  return base::Error();
}

base::Result<std::shared_ptr<Driver>> NewDriverWithServices(
    std::string_view target, std::shared_ptr<auth::TokenManager> token_manager,
    const std::vector<Configurer>& configurers, const DriverServices& services) {
  KIV_ASSIGN_OR_RETURN(http::URL url, http::ParseURL(target));

  internal::db::Connector connector;
  connector.Network = "tcp";
  std::string address = url.host;
  const Scheme* scheme = FindScheme(url.scheme);
  if (scheme == nullptr) return Usage(base::Sprintf("URI scheme %s is not supported", url.scheme));
  // A Unix socket has no host; the URI path becomes the address and the network becomes "unix".
  if (scheme->name == "bolt+unix") {
    if (!url.host.empty()) {
      return Usage(base::Sprintf("Host part should be empty for scheme %s", url.scheme));
    }
    connector.Network = "unix";
    address = url.path;
  }

  // Both "h" and "h:" become "h:7687". url.host is updated too, so the routing context and Port
  // see the port.
  if (!url.host.empty() && url.Port().empty()) {
    // A bare trailing colon ("h:") names no port either.
    if (address.ends_with(':')) address.pop_back();
    address += ":";
    address += kDefaultPort;
    url.host = address;
  }

  // Fixed-address schemes reject any query string.
  if (!scheme->routing && !url.raw_query.empty()) {
    return Usage(base::Sprintf("Routing context is not supported for URL scheme %s", url.scheme));
  }

  config::Config config;
  // Configurers run in order, so a later one overrides an earlier one.
  for (const Configurer& configure : configurers) configure(config);
  KIV_RETURN_IF_ERROR(ValidateAndNormalise(config));
  auto shared_config = std::make_shared<const config::Config>(std::move(config));

  // With no token manager the driver logs in with a static no-auth token.
  if (!token_manager) token_manager = auth::StaticTokenManager(auth::NoAuth());

  std::shared_ptr<log::Logger> logger = shared_config->Log;
  if (!logger) logger = std::make_shared<log::Void>();
  std::string log_id = log::NewId();

  std::optional<internal::db::RoutingContext> routing_context;
  // Only routing schemes carry a routing context; the connector gets none otherwise.
  if (scheme->routing) {
    KIV_ASSIGN_OR_RETURN(routing_context, ParseRoutingContext(url));
  }

  connector.SkipEncryption = scheme->skip_encryption;
  connector.SkipVerify = scheme->skip_verify;
  connector.Log = logger;
  connector.LogId = log_id;
  connector.RoutingContext = routing_context;
  connector.Config = shared_config;

  KIV_ASSIGN_OR_RETURN(std::shared_ptr<homedb::Cache> cache,
                       homedb::NewCache(homedb::DefaultCacheMaxSize));

  std::shared_ptr<internal::db::Pool> pool = services.Transport.NewPool(
      shared_config, services.Transport.NewConnectFunc(connector), logger, log_id, cache);

  std::shared_ptr<internal::db::SessionRouter> router;
  if (scheme->routing) {
    internal::db::RoutersResolver resolver;
    // The resolver turns each resolved server into a "host:port" string. The initial address is
    // captured by value, and without a configured resolver an empty function is passed.
    if (shared_config->AddressResolver) {
      config::ServerAddress initial{url.Hostname(), url.Port()};
      resolver = [resolve = shared_config->AddressResolver, initial] {
        std::vector<std::string> addresses;
        for (const config::ServerAddress& a : resolve(initial)) {
          addresses.push_back(a.Hostname + ":" + a.Port);
        }
        return addresses;
      };
    }
    router =
        services.Transport.NewRouter(address, std::move(resolver), *routing_context, pool,
                                     shared_config->ConnectionLivenessCheckTimeout, logger, log_id);
  } else {
    router = std::make_shared<DirectRouter>(address);
  }
  // The routing router is built from the pool, so the pool learns its router only once both exist.
  pool->SetRouter(router);

  logger->Infof("driver", log_id, "Created { target: %s }", address);

  // The injected session factory is copied in; everything else is moved.
  return std::make_shared<Driver>(
      Driver::Parts{std::move(url), std::move(shared_config), std::move(pool), std::move(connector),
                    std::move(router), std::move(log_id), std::move(logger),
                    std::move(token_manager), std::move(cache), services.NewSession});
}

}  // namespace orvane
