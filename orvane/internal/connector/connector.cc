/*
 * Implements Connector. The constructor builds one shared TLS context from the configuration, or
 * records why it could not. Connect dials the address, wraps the descriptor in a plain or TLS
 * stream, and hands that stream to the Bolt handshake with options drawn from the configuration.
 * StartTls gives each connection its own session carrying the server name, the verification target
 * and any client certificate. Errors before the Bolt step go through dial_failed to the listener,
 * a Bolt failure closes the stream, and NewConnectFunc wraps one immutable connector in a
 * callable.
 */
#include "orvane/internal/connector/connector.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cerrno>

#include "orvane/internal/connector/dial.h"
#include "orvane/internal/errorutil/errors.h"
#include "orvane/internal/racing/socket.h"
#include "orvane/internal/racing/tls.h"

namespace orvane::connector {

namespace {

constexpr std::string_view kLogName = "driver";

// Takes the oldest queued OpenSSL error and clears the rest of the queue, so a later call cannot
// report a stale reason; with an empty queue the message is `what` alone.
std::string OpenSslReason(const char* what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return what;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return std::string(what) + ": " + text;
}

using BioPtr = std::unique_ptr<BIO, decltype(&::BIO_free)>;

// The BIO reads straight from pem's buffer, so pem must outlive it.
BioPtr MemoryBio(const std::string& pem) {
  return BioPtr(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &::BIO_free);
}

// Adds every certificate of `pem` to the store; fails when there is none or one is malformed.
base::Error AddRoots(X509_STORE* store, const std::string& pem) {
  BioPtr bio = MemoryBio(pem);
  int added = 0;
  // The loop ends at the first point where no further certificate can be read, which is normally
  // the end of the text.
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    const int ok = X509_STORE_add_cert(store, cert);
    // The store keeps its own reference, so the local one is released whether or not adding
    // succeeded.
    X509_free(cert);
    if (!ok) return base::New(OpenSslReason("tls: could not add a root certificate"));
    ++added;
  }
  ERR_clear_error();  // the end of the text reads as an error
  if (added == 0) return base::New("tls: no certificate found in the configured roots");
  return {};
}

// The server ended the TLS handshake by closing the socket (cleanly, or with a reset because it
// left the client's hello unread), as a server without TLS does.
bool ClosedByPeer(const base::Error& err) {
  if (err == errorutil::EndOfStream()) return true;
  auto socket_err = base::As<racing::SocketError>(err);
  // Any other socket error, and any error that is not a socket error, is reported as the TLS
  // failure it is.
  return socket_err && socket_err->Errno == ECONNRESET;
}

// Chooses between the name path and the IP path in StartTls; buf is sized for the larger IPv6 form
// and only the return values matter.
bool IsIpAddress(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The settings every TLS connection of this connector starts from.
base::Result<SSL_CTX*> NewTlsContext(const config::Config& config, bool skip_verify) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return base::New(OpenSslReason("tls: could not create a context"));
  // No TlsConfig, or a MinVersion of 0, means TLS 1.2; configuring TLS1_3_VERSION makes a server
  // that stops at 1.2 fail the handshake.
  const int min_version = config.TlsConfig && config.TlsConfig->MinVersion != 0
                              ? config.TlsConfig->MinVersion
                              : TLS1_2_VERSION;
  // The steps stop at the first error, so the single free below covers every failure path.
  base::Error err;
  if (SSL_CTX_set_min_proto_version(ctx, min_version) != 1) {
    err = base::Errorf("tls: unsupported minimum version %#x", min_version);
  } else if (skip_verify) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // Configured roots replace the system's: the default verify paths are loaded only when RootCAs
    // is empty.
    if (config.TlsConfig && !config.TlsConfig->RootCAs.empty()) {
      err = AddRoots(SSL_CTX_get_cert_store(ctx), config.TlsConfig->RootCAs);
    } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      err = base::New(OpenSslReason("tls: could not load the system's roots"));
    }
  }
  if (err) {
    SSL_CTX_free(ctx);
    return err;
  }
  return ctx;
}

base::Error UseClientCertificate(SSL* ssl, const config::ClientCertificate& cert) {
  BioPtr cert_bio = MemoryBio(cert.CertificatePem);
  X509* x509 = PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr);
  BioPtr key_bio = MemoryBio(cert.KeyPem);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr);
  base::Error err;
  if (x509 == nullptr || key == nullptr) {
    err = base::New(OpenSslReason("tls: could not read the client certificate"));
  } else if (SSL_use_certificate(ssl, x509) != 1 || SSL_use_PrivateKey(ssl, key) != 1) {
    err = base::New(OpenSslReason("tls: could not use the client certificate"));
  }
  X509_free(x509);
  EVP_PKEY_free(key);
  return err;
}

}  // namespace

// log_ falls back to a no-op logger, so it is never null. A failed TLS setup does not fail
// construction; it is kept in tls_err_ and returned by each Connect that needs TLS.
Connector::Connector(internal::db::Connector settings, bolt::ConnectionClasses classes)
    : settings_(std::move(settings)),
      classes_(std::move(classes)),
      log_(settings_.Log ? settings_.Log : std::make_shared<log::Void>()) {
  if (settings_.SkipEncryption) return;
  base::Result<SSL_CTX*> tls = NewTlsContext(*settings_.Config, settings_.SkipVerify);
  if (tls.ok()) {
    tls_ = *tls;
  } else {
    tls_err_ = tls.error();
  }
}

// SSL_CTX_free accepts null, which tls_ is when encryption is skipped or setup failed.
Connector::~Connector() { SSL_CTX_free(tls_); }

base::Result<std::unique_ptr<racing::Conn>> Connector::StartTls(const base::Context& ctx, int fd,
                                                                const std::string& address,
                                                                const std::string& host) const {
  // Each connection gets its own session from the shared context; nothing here changes the context
  // itself.
  SSL* ssl = SSL_new(tls_);
  if (ssl == nullptr) {
    ::close(fd);
    return base::New(OpenSslReason("tls: could not create a session"));
  }
  base::Error err;
  // SNI carries host names only, so an IP literal is never sent as one.
  const bool ip = IsIpAddress(host);
  if (!ip) SSL_set_tlsext_host_name(ssl, host.c_str());
  if (!settings_.SkipVerify) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // A wildcard must be a whole label: '*.svc.local' can match 'db.svc.local', but 'd*.svc.local'
    // matches nothing.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // IP hosts are checked against the certificate's IP entries and names against its DNS names;
    // the check itself runs during the handshake.
    const int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                      : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    if (ok != 1) err = base::New(OpenSslReason("tls: could not set the server name"));
  }
  // Asked for every connection, so that a rotated certificate is used from the next one on.
  if (!err && settings_.Config->ClientCertificateProvider) {
    if (auto cert = settings_.Config->ClientCertificateProvider->GetCertificate()) {
      err = UseClientCertificate(ssl, *cert);
    }
  }
  // The caller gave up fd on the call, so every setup failure releases both the session and fd
  // here.
  if (err) {
    SSL_free(ssl);
    ::close(fd);
    return err;
  }
  return racing::NewTlsClientConn(ctx, fd, ssl, address);
}

base::Result<std::shared_ptr<internal::db::Connection>> Connector::Connect(
    const base::Context& ctx, const std::string& address, const internal::db::ReAuthToken& auth,
    internal::db::ConnectionErrorListener* listener,
    std::shared_ptr<log::BoltLogger> bolt_logger) const {
  const config::Config& config = *settings_.Config;
  // Every failure before the Bolt step passes through here, so the listener hears each dial error
  // once; the Bolt step reports its own failures.
  auto dial_failed = [&](base::Error err) -> base::Error {
    if (listener) listener->OnDialError(ctx, address, err);
    return err;
  };

  log_->Debugf(kLogName, settings_.LogId, "dialing %s", address);
  base::Result<int> fd =
      Dial(ctx, settings_.Network, address, config.SocketConnectTimeout, config.SocketKeepalive);
  // On failure Dial hands back no descriptor, so there is nothing to close.
  if (!fd.ok()) return dial_failed(fd.error());

  std::unique_ptr<racing::Conn> socket;
  if (settings_.SkipEncryption) {
    base::Result<std::unique_ptr<racing::Conn>> conn = racing::NewSocketConn(*fd, address);
    if (!conn.ok()) return dial_failed(conn.error());
    socket = std::move(*conn);
  } else {
    // The host part feeds SNI and the name check, e.g. '[::1]:1234' gives '::1'. A malformed
    // address still costs the open fd, which is closed before returning.
    base::Result<HostPort> host_port = SplitHostPort(address);
    if (!host_port.ok()) {
      ::close(*fd);
      return dial_failed(host_port.error());
    }
    // TLS setup failed in the constructor; each attempt that needs TLS reports that stored reason
    // as a TlsError.
    if (tls_ == nullptr) {
      ::close(*fd);
      return dial_failed(base::Make<errorutil::TlsError>(tls_err_));
    }
    base::Result<std::unique_ptr<racing::Conn>> conn = StartTls(ctx, *fd, address, host_port->host);
    if (!conn.ok()) {
      base::Error err = conn.error();
      // A server without TLS either closes after reading part of the hello or resets the
      // connection; both become a hint to enable TLS, still wrapped as a TlsError.
      if (ClosedByPeer(err)) {
        err =
            base::New("remote end closed the connection, check that TLS is enabled on the server");
      }
      return dial_failed(base::Make<errorutil::TlsError>(err));
    }
    socket = std::move(*conn);
  }

  // Everything the Bolt handshake and log-in need, taken from the shared config and the per-call
  // arguments.
  bolt::HandshakeOptions options;
  options.auth = auth;
  options.user_agent = config.UserAgent;
  options.routing_context = settings_.RoutingContext;
  options.notification_config = {config.NotificationsMinSeverity,
                                 config.NotificationsDisabledCategories,
                                 config.NotificationsDisabledClassifications};
  options.listener = listener;
  options.logger = log_;
  options.bolt_logger = std::move(bolt_logger);
  options.read_buffer_size = config.ReadBufferSize;
  // socket is passed as an lvalue, so the Bolt step receives it by reference and may take the
  // stream from it, which is why the check below tests it.
  base::Result<std::shared_ptr<internal::db::Connection>> conn =
      bolt::Connect(ctx, address, socket, options, classes_);
  // If the Bolt step failed and left the stream here, it is closed so the server sees the end. A
  // close error is only logged; the Bolt error is what is returned.
  if (!conn.ok() && socket) {
    if (base::Error close_err = socket->Close()) {
      log_->Warnf(kLogName, address, "could not close socket after failed connection %s",
                  close_err);
    }
  }
  return conn;
}

}  // namespace orvane::connector

namespace orvane::internal::db {

// The connector is const and shared by every copy of the returned function, so concurrent calls
// only read it.
ConnectFunc NewConnectFunc(Connector connector) {
  auto bound = std::make_shared<const connector::Connector>(std::move(connector),
                                                            bolt::ClientConnectionClasses());
  return [bound](const base::Context& ctx, const std::string& address, const ReAuthToken& auth,
                 ConnectionErrorListener* listener, std::shared_ptr<log::BoltLogger> bolt_logger) {
    return bound->Connect(ctx, address, auth, listener, std::move(bolt_logger));
  };
}

}  // namespace orvane::internal::db
