/*
 * Tests Connector end to end against a one-connection TestServer thread, on loopback or a local
 * socket, plain or with TLS built from test certificates. A connection-class hook for version 5
 * wraps the stream in a StreamConnection and keeps it in made_, so tests can read what the Bolt
 * step saw and inject a log-in error. Cases cover plain and local dials, a failed log-in, a
 * refused dial, certificate and host-name verification, a plain server asked for TLS, the minimum
 * TLS version, and client certificates from a provider.
 */
#include "orvane/internal/connector/connector.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <thread>

#include "orvane/internal/bolt/testing/fakes.h"
#include "orvane/internal/connector/test_certs.h"
#include "orvane/internal/errorutil/errors.h"
#include "orvane/internal/pool/fake_connection.h"

namespace orvane::connector {
namespace {

using namespace std::chrono_literals;
using bolt::testing::RecordingListener;
using testing::MakeCa;
using testing::MakeSelfSigned;
using testing::MakeSigned;
using testing::TestCert;

// The programs ignore SIGPIPE; so does this test, whose servers close on TLS writes.
const bool kSigpipeIgnored = [] {
  // Runs during static initialisation, before any test. Without it, a write to a socket the peer
  // has closed would end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// A fake connection that owns its stream, so that closing it closes the socket.
class StreamConnection final : public pool::testing::FakeConnection {
 public:
  StreamConnection(const std::string& server, std::unique_ptr<racing::Conn> stream)
      : FakeConnection(server, "bolt-1", base::Clock::now()), stream_(std::move(stream)) {}
  void Close(const base::Context& ctx) override {
    // The fake is closed first and then the stream, which lets the server's read loop see the end
    // and set saw_end; the stream's close error is ignored.
    FakeConnection::Close(ctx);
    (void)stream_->Close();
  }

 private:
  std::unique_ptr<racing::Conn> stream_;
};

// The TLS side of a TestServer; when absent, the server speaks plain TCP.
struct ServerTls {
  TestCert cert;
  int max_version = 0;    // 0: no cap
  std::string client_ca;  // set: a client certificate signed by it is required
};

// A one-connection server on loopback (or a local socket). It reads the 20-byte proposal and
// answers 5.8, then reads until the client closes; a plain server that is sent something else
// (a TLS hello) closes after those 20 bytes, as a Bolt server does, or at once when asked to.
class TestServer {
 public:
  // Bind and listen happen on the constructing thread before Serve starts, so Address is valid and
  // a dial succeeds as soon as construction returns.
  explicit TestServer(std::optional<ServerTls> tls, bool local = false, bool close_at_once = false)
      : tls_(std::move(tls)), close_at_once_(close_at_once) {
    if (local) {
      // The pid and a per-process counter keep paths apart across processes and successive
      // servers; a leftover file is unlinked before bind.
      path_ = (std::filesystem::temp_directory_path() /
               ("kiv-connector-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++)))
                  .string();
      ::unlink(path_.c_str());
      listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
      EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    } else {
      listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // The zero port in addr lets the kernel pick a free one, which getsockname then reads back.
      EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      socklen_t len = sizeof addr;
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
      port_ = ntohs(addr.sin_port);
    }
    EXPECT_EQ(::listen(listen_fd_, 4), 0);
    thread_ = std::thread([this] { Serve(); });
  }
  // Shutting down the listening socket wakes an accept still waiting when no client came, so Join
  // does not hang.
  ~TestServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    Join();
    ::close(listen_fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  std::string Address(const std::string& host = "127.0.0.1") const {
    return path_.empty() ? host + ":" + std::to_string(port_) : path_;
  }
  // Waits for the server to finish with its connection.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  // answered: the reply to the proposal was sent; saw_end: the client later closed. Read both
  // after Join for settled values.
  std::atomic<bool> answered{false};
  std::atomic<bool> saw_end{false};

 private:
  void Serve() {
    // Only one connection is ever accepted; each test case makes its own server.
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    if (close_at_once_) {
      ::close(fd);
      return;
    }
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    if (tls_) {
      ctx = ServerContext();
      ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      // A failed handshake (a certificate the server rejects, a version mismatch, a missing client
      // certificate) just closes. The error queue is cleared so a failure does not linger on this
      // thread.
      if (SSL_accept(ssl) != 1) {
        ERR_clear_error();
        Finish(fd, ctx, ssl);
        return;
      }
    }
    auto read = [&](uint8_t* buf, int n) {
      return ssl ? SSL_read(ssl, buf, n) : static_cast<int>(::recv(fd, buf, n, 0));
    };
    uint8_t proposal[20];
    int got = 0;
    // Stops at 20 bytes or when the peer closes or errors; a short count fails the check below.
    while (got < 20) {
      const int n = read(proposal + got, 20 - got);
      if (n <= 0) break;
      got += n;
    }
    // A proposal is recognised by its first two bytes. A TLS hello sent to a plain server fails
    // this check, so the server closes with the rest of the hello unread.
    const bool bolt = got == 20 && proposal[0] == 0x60 && proposal[1] == 0x60;
    if (bolt) {
      const uint8_t answer[4] = {0x00, 0x00, 0x08, 0x05};
      if (ssl) {
        SSL_write(ssl, answer, 4);
      } else {
        ::send(fd, answer, 4, MSG_NOSIGNAL);
      }
      answered = true;
      uint8_t rest[64];
      // Drains until the client closes or an error occurs, so saw_end shows that the client's
      // close reached the server.
      while (read(rest, sizeof rest) > 0) {
      }
      saw_end = true;
    }
    Finish(fd, ctx, ssl);
  }
  void Finish(int fd, SSL_CTX* ctx, SSL* ssl) {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
  }
  SSL_CTX* ServerContext() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    BIO* cert_bio = BIO_new_mem_buf(tls_->cert.cert_pem.data(), -1);
    X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    BIO* key_bio = BIO_new_mem_buf(tls_->cert.key_pem.data(), -1);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cert_bio);
    BIO_free(key_bio);
    // Capping the server's version lets MinimumTlsVersion check that the client refuses an older
    // protocol.
    if (tls_->max_version) SSL_CTX_set_max_proto_version(ctx, tls_->max_version);
    if (!tls_->client_ca.empty()) {
      BIO* ca_bio = BIO_new_mem_buf(tls_->client_ca.data(), -1);
      X509* ca = PEM_read_bio_X509(ca_bio, nullptr, nullptr, nullptr);
      X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca);
      X509_free(ca);
      BIO_free(ca_bio);
      // The server demands a client certificate that chains to client_ca; without one the
      // handshake fails and answered stays false.
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    return ctx;
  }

  std::optional<ServerTls> tls_;
  const bool close_at_once_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::string path_;
  std::thread thread_;
  static inline std::atomic<int> counter_{0};
};

// Gives back the same certificate, or none, on every call.
class FixedCertificate final : public config::ClientCertificateProvider {
 public:
  explicit FixedCertificate(std::optional<config::ClientCertificate> cert)
      : cert_(std::move(cert)) {}
  std::optional<config::ClientCertificate> GetCertificate() override { return cert_; }

 private:
  std::optional<config::ClientCertificate> cert_;
};

class ConnectorTest : public ::testing::Test {
 protected:
  // What the URI scheme decides: "bolt", "bolt+s", "bolt+ssc" or "bolt+unix".
  std::unique_ptr<Connector> Make(const std::string& scheme) {
    internal::db::Connector settings;
    settings.SkipEncryption = scheme == "bolt" || scheme == "bolt+unix";
    settings.SkipVerify = scheme == "bolt+ssc";
    settings.Network = scheme == "bolt+unix" ? "unix" : "tcp";
    settings.LogId = "1";
    // config_ is copied at this point, so a test must set config_ before calling Make.
    settings.Config = std::make_shared<const config::Config>(config_);
    bolt::ConnectionClasses classes;
    // Only version 5 is registered, so the test server's answer is what selects this factory.
    classes[5] = [this](const std::string& server, std::unique_ptr<racing::Conn> stream,
                        internal::db::ConnectionErrorListener*, std::shared_ptr<log::Logger>,
                        std::shared_ptr<log::BoltLogger>) {
      made_ = std::make_shared<StreamConnection>(server, std::move(stream));
      // Lets a test make the log-in fail with connect_error_, as FailedLogInClosesTheSocket does.
      made_->connect_error = connect_error_;
      return made_;
    };
    return std::make_unique<Connector>(settings, classes);
  }
  base::Result<std::shared_ptr<internal::db::Connection>> Connect(const Connector& connector,
                                                                  const std::string& address) {
    // The 60 s bound keeps a stuck handshake from hanging the test; cancel runs as soon as Connect
    // returns.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
    auto got = connector.Connect(ctx, address, {}, &listener_, nullptr);
    cancel();
    return got;
  }
  // Replaces any earlier TLS settings, so MinVersion must be set after this call.
  void TrustRoots(const std::string& pem) {
    config_.TlsConfig = config::TlsConfig{};
    config_.TlsConfig->RootCAs = pem;
  }

  config::Config config_;
  RecordingListener listener_;
  base::Error connect_error_;
  std::shared_ptr<StreamConnection> made_;
  // One CA per fixture, which signs both the server and the client certificates.
  const TestCert ca_ = MakeCa("kiv test CA");
};

// The Bolt step must get the stream, the user agent and the dialled address as the server name,
// and closing the connection must reach the server.
TEST_F(ConnectorTest, PlainTcpReachesTheBoltStep) {
  TestServer server(std::nullopt);
  config_.UserAgent = "kiv-test/1.0";
  auto got = Connect(*Make("bolt"), server.Address());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(made_->connected_minor, 8);
  EXPECT_EQ(made_->connected_user_agent, "kiv-test/1.0");
  EXPECT_EQ(made_->ServerName(), server.Address());
  (*got)->Close(base::Background());
  server.Join();
  EXPECT_TRUE(server.saw_end);
}

TEST_F(ConnectorTest, LocalSocket) {
  TestServer server(std::nullopt, /*local=*/true);
  auto got = Connect(*Make("bolt+unix"), server.Address());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(made_->connected_minor, 8);
  (*got)->Close(base::Background());
}

// A log-in failure is a Bolt-step error: it comes back unchanged, the socket is still closed
// (saw_end), and the listener hears no dial error.
TEST_F(ConnectorTest, FailedLogInClosesTheSocket) {
  TestServer server(std::nullopt);
  connect_error_ = base::New("Orv.ClientError.Security.Unauthorized");
  auto got = Connect(*Make("bolt"), server.Address());
  EXPECT_EQ(got.error().Message(), "Orv.ClientError.Security.Unauthorized");
  server.Join();
  EXPECT_TRUE(server.saw_end);
  EXPECT_TRUE(listener_.dial_errors.empty());
}

// The server is destroyed before the dial, so nothing listens on its port any more; the listener
// records the error prefixed with the address.
TEST_F(ConnectorTest, RefusedDialIsToldToTheListener) {
  std::string address;
  {
    TestServer gone(std::nullopt);
    address = gone.Address();
  }
  auto got = Connect(*Make("bolt"), address);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(listener_.dial_errors.back(), address + ": " + got.error().Message());
}

TEST_F(ConnectorTest, TlsVerifiesTheCertificateAndTheHostName) {
  struct Case {
    const char* name;
    std::string scheme;
    TestCert cert;
    std::string host;     // the host part the client dials
    std::string roots;    // configured roots; empty: the system's
    std::string failure;  // empty: success
  };
  const TestCert for_localhost = MakeSigned(ca_, {"localhost"});
  const TestCert self_signed = MakeSelfSigned({"localhost"});
  const Case cases[] = {
      {"signed by the configured CA", "bolt+s", for_localhost, "localhost", ca_.cert_pem, ""},
      {"signed for an IP address", "bolt+s", MakeSigned(ca_, {}, {"127.0.0.1"}), "127.0.0.1",
       ca_.cert_pem, ""},
      {"name does not match", "bolt+s", for_localhost, "127.0.0.1", ca_.cert_pem,
       "tls: failed to verify certificate: "},
      {"unknown CA", "bolt+s", self_signed, "localhost", ca_.cert_pem,
       "tls: failed to verify certificate: "},
      {"not among the system's roots", "bolt+s", for_localhost, "localhost", "",
       "tls: failed to verify certificate: "},
      {"self-signed, verification skipped", "bolt+ssc", self_signed, "127.0.0.1", ca_.cert_pem, ""},
  };
  for (const Case& c : cases) {
    listener_.dial_errors.clear();
    // config_ is reset for each case so that roots from the previous case do not carry over.
    config_ = {};
    if (!c.roots.empty()) TrustRoots(c.roots);
    TestServer server(ServerTls{c.cert, 0, ""});
    auto got = Connect(*Make(c.scheme), server.Address(c.host));
    if (c.failure.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
      (*got)->Close(base::Background());
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_TRUE(base::As<errorutil::TlsError>(got.error())) << c.name;
    EXPECT_NE(got.error().Message().find(c.failure), std::string::npos)
        << c.name << ": " << got.error().Message();
    // Each failure reaches the listener exactly once.
    ASSERT_EQ(listener_.dial_errors.size(), 1u) << c.name;
  }
}

TEST_F(ConnectorTest, PlainServerAskedForTlsClosesTheConnection) {
  // false: the server closes straight after accept. true: the server reads 20 bytes of the hello,
  // finds no proposal and closes with the rest unread. Both must give the same hint.
  for (bool reads_first : {false, true}) {
    listener_.dial_errors.clear();
    TestServer server(std::nullopt, /*local=*/false, /*close_at_once=*/!reads_first);
    auto got = Connect(*Make("bolt+s"), server.Address());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(),
              "remote end closed the connection, check that TLS is enabled on the server");
    EXPECT_TRUE(base::As<errorutil::TlsError>(got.error()));
    EXPECT_EQ(listener_.dial_errors,
              std::vector<std::string>{server.Address() + ": " + got.error().Message()});
  }
}

TEST_F(ConnectorTest, MinimumTlsVersion) {
  struct Case {
    int configured_min;  // 0: not configured
    int server_max;
    bool ok;
  };
  // E.g. {TLS1_3_VERSION, TLS1_2_VERSION, false}: the client will not go below 1.3 and the server
  // will not go above 1.2, so no version is shared.
  const Case cases[] = {
      {0, TLS1_2_VERSION, true},
      {TLS1_3_VERSION, TLS1_2_VERSION, false},
      {TLS1_3_VERSION, TLS1_3_VERSION, true},
      {0, TLS1_1_VERSION, false},  // TLS 1.2 at least when nothing is configured
  };
  const TestCert cert = MakeSigned(ca_, {"localhost"});
  for (const Case& c : cases) {
    // TrustRoots resets TlsConfig on each pass, which is why MinVersion is set after it.
    TrustRoots(ca_.cert_pem);
    config_.TlsConfig->MinVersion = c.configured_min;
    TestServer server(ServerTls{cert, c.server_max, ""});
    auto got = Connect(*Make("bolt+s"), server.Address("localhost"));
    EXPECT_EQ(got.ok(), c.ok) << c.configured_min << " " << c.server_max << ": "
                              << got.error().Message();
    if (got.ok()) (*got)->Close(base::Background());
  }
}

TEST_F(ConnectorTest, ClientCertificateComesFromTheProvider) {
  const TestCert server_cert = MakeSigned(ca_, {"localhost"});
  const TestCert client_cert = MakeSigned(ca_, {"kiv-client"});
  TrustRoots(ca_.cert_pem);
  // Without a certificate the server's handshake fails, so Connect fails and the server never
  // answers the proposal.
  for (bool provide : {false, true}) {
    config_.ClientCertificateProvider = std::make_shared<FixedCertificate>(
        provide
            ? std::optional(config::ClientCertificate{client_cert.cert_pem, client_cert.key_pem})
            : std::nullopt);
    TestServer server(ServerTls{server_cert, 0, ca_.cert_pem});
    auto got = Connect(*Make("bolt+s"), server.Address("localhost"));
    EXPECT_EQ(got.ok(), provide) << provide;
    if (got.ok()) (*got)->Close(base::Background());
    // Joining first means the server thread has finished before answered is read.
    server.Join();
    EXPECT_EQ(server.answered, provide) << provide;
  }
}

}  // namespace
}  // namespace orvane::connector
