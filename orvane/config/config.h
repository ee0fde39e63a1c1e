// Config: the configuration record of the database client, one per driver. The member
// initialisers are the defaults; the driver applies its configurers to a default record and then
// validates and normalises it, after which the record is shared read-only by the driver, its
// sessions, the pool, the router and the connector.
//
// Thread safety: read-only once the driver is made.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvane/log/log.h"
#include "orvane/notifications/notifications.h"

namespace orvane::config {

// TLS settings of the connector. Certificate verification follows the URI scheme.
struct TlsConfig {
  // The lowest protocol version as OpenSSL numbers it (TLS 1.2 is 0x0303); 0 means TLS 1.2.
  int MinVersion = 0;
  // The certificates (PEM) trusted to sign server certificates; empty: the system's roots.
  std::string RootCAs;
};

// A client certificate and its private key, PEM encoded.
struct ClientCertificate {
  std::string CertificatePem;
  std::string KeyPem;
};

// Supplies the client certificate for TLS connections; none is also an answer.
class ClientCertificateProvider {
 public:
  virtual ~ClientCertificateProvider() = default;
  virtual std::optional<ClientCertificate> GetCertificate() = 0;
};

struct ServerAddress {
  std::string Hostname;
  std::string Port;
};

// Turns the address of the URI into the addresses of the routers to try.
using ServerAddressResolver = std::function<std::vector<ServerAddress>(const ServerAddress&)>;

// The client's version, sent in the default user agent.
inline constexpr char kClientVersion[] = "6.0.0";

// Bytes of buffered reading of a connection by default.
inline constexpr int DefaultReadBufferSize = 8192;

struct Config {
  std::optional<config::TlsConfig> TlsConfig;
  std::shared_ptr<config::ClientCertificateProvider> ClientCertificateProvider;
  std::shared_ptr<log::Logger> Log;  // none: the no-op logger
  ServerAddressResolver AddressResolver;
  std::chrono::nanoseconds MaxTransactionRetryTime = std::chrono::seconds(30);
  int MaxConnectionPoolSize = 100;
  std::chrono::nanoseconds MaxConnectionLifetime = std::chrono::hours(1);
  std::chrono::nanoseconds ConnectionAcquisitionTimeout = std::chrono::seconds(60);
  std::chrono::nanoseconds ConnectionLivenessCheckTimeout = std::chrono::nanoseconds::max();
  std::chrono::nanoseconds SocketConnectTimeout = std::chrono::seconds(5);
  bool SocketKeepalive = true;
  std::string UserAgent = std::string("orvane-client/") + kClientVersion;
  int FetchSize = 0;  // 0: 1000 records per batch; negative: all at once
  notifications::NotificationMinimumSeverityLevel NotificationsMinSeverity;
  notifications::NotificationDisabledCategories NotificationsDisabledCategories;
  notifications::NotificationDisabledClassifications NotificationsDisabledClassifications;
  bool TelemetryDisabled = false;
  int ReadBufferSize = DefaultReadBufferSize;
};

}  // namespace orvane::config
