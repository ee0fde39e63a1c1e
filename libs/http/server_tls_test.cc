/*
 * Tests serving HTTP over TLS end to end on loopback. Each test writes a fresh self-signed
 * certificate and key, starts a Server on a port the kernel picks, and runs ServeTLS on its own
 * thread. It then drives the server with a blocking OpenSSL client that checks the negotiated
 * version and ALPN protocol and reads raw response bytes. The fixture records the server's error
 * log lines for tests that wait on a logged error. TearDown must shut the server down before it
 * waits for ServeTLS to return ErrServerClosed.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <condition_variable>
#include <mutex>

#include "libs/http/fileserver.h"
#include "libs/http/mux.h"
#include "libs/http/served_file_testutil.h"
#include "libs/http/server.h"

namespace http {
namespace {

// Writes a fresh self-signed certificate and its key as PEM files into a temporary directory.
struct CertFiles {
  CertFiles() {
    dir = std::filesystem::temp_directory_path() /
          ("kiv-tls-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(dir);
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // The certificate is valid from a minute before now to an hour after.
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // Issuer equals subject and the certificate is signed with its own key, making it self-signed.
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    cert_file = (dir / "cert.pem").string();
    key_file = (dir / "key.pem").string();
    FILE* f = std::fopen(cert_file.c_str(), "w");
    PEM_write_X509(f, cert);
    std::fclose(f);
    f = std::fopen(key_file.c_str(), "w");
    // The key is written unencrypted, with no cipher or passphrase, so the server loads it without
    // a password.
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  ~CertFiles() { std::filesystem::remove_all(dir); }

  static inline int counter = 0;
  std::filesystem::path dir;
  std::string cert_file, key_file;
};

// A blocking TLS client on loopback; verification is off (the certificate is self-signed).
class TLSClient {
 public:
  // max_version 0 keeps library defaults; otherwise the client allows TLS 1.0 up to max_version
  // and drops its security level to 0, so an old-version handshake is refused by the server, not
  // by the client.
  TLSClient(int port, int max_version, const std::string& alpn) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (max_version != 0) {
      SSL_CTX_set_min_proto_version(ctx_, TLS1_VERSION);
      SSL_CTX_set_max_proto_version(ctx_, max_version);
      SSL_CTX_set_security_level(ctx_, 0);
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect returns early with no SSL object and connected() false.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    // A server fault fails the test in seconds instead of hanging it.
    timeval limit{.tv_sec = 20, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    if (!alpn.empty()) {
      // A single-protocol offer in wire form: "http/1.1" becomes byte 8 followed by its eight
      // characters.
      std::string wire = std::string(1, static_cast<char>(alpn.size())) + alpn;
      SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(wire.data()),
                          static_cast<unsigned>(wire.size()));
    }
    // A failed handshake only leaves connected() false; the test asserts on it.
    connected_ = SSL_connect(ssl_) == 1;
  }
  ~TLSClient() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
    SSL_CTX_free(ctx_);
  }

  bool connected() const { return connected_; }
  std::string alpn() const {
    const unsigned char* p = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl_, &p, &len);
    return std::string(reinterpret_cast<const char*>(p), len);
  }
  int version() const { return SSL_version(ssl_); }
  void Send(std::string_view s) { SSL_write(ssl_, s.data(), static_cast<int>(s.size())); }
  // Reads until `text` has arrived or the stream ends.
  std::string ReadUntil(std::string_view text) {
    std::string out;
    char buf[4096];
    while (out.find(text) == std::string::npos) {
      // A result of zero or less covers close, error and the 20-second timeout alike, and ends the
      // read with what arrived.
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool connected_ = false;
};

class TLSServerTest : public ::testing::Test {
 protected:
  void Start(ServerOptions options) {
    // Port 0 lets the kernel pick a free port, which Listen returns.
    options.addr = "127.0.0.1:0";
    options.read_timeout = std::chrono::seconds(30);
    // Server threads write the log, so lines are appended under mu_ and waiters in FirstError are
    // woken.
    options.error_log = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      errors_.emplace_back(line);
      cv_.notify_all();
    };
    server_ = std::make_unique<Server>(std::move(options));
    port_ = *server_->Listen();
    // ServeTLS blocks until shutdown, so it runs on its own thread and its error comes back
    // through the future.
    served_ = std::async(std::launch::async,
                         [this] { return server_->ServeTLS(certs_.cert_file, certs_.key_file); });
  }
  void TearDown() override {
    // Shutdown must come first: without it served_.get() would wait forever.
    EXPECT_FALSE(server_->Shutdown(base::Background()));
    EXPECT_EQ(served_.get(), ErrServerClosed());
    server_.reset();
  }
  // Waits for the server's first error line.
  std::string FirstError() {
    std::unique_lock lock(mu_);
    // Waits with no timeout, so a test relying on it hangs if the server never logs.
    cv_.wait(lock, [this] { return !errors_.empty(); });
    return errors_.front();
  }

  CertFiles certs_;
  std::unique_ptr<Server> server_;
  std::future<base::Error> served_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> errors_;
};

HandlerPtr TLSInfo() {
  return MakeHandler([](ResponseWriter& w, Request& r) {
    (void)w.Write(std::string(r.tls ? "tls " : "plain ") + r.tls_protocol);
  });
}

TEST_F(TLSServerTest, ServesHTTP1OverTLS) {
  ServerOptions options;
  options.handler = TLSInfo();
  Start(std::move(options));
  TLSClient c(port_, 0, "http/1.1");
  ASSERT_TRUE(c.connected());
  EXPECT_GE(c.version(), TLS1_2_VERSION);
  EXPECT_EQ(c.alpn(), "http/1.1");
  c.Send("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  std::string r = c.ReadUntil("tls http/1.1");
  EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n")) << r;
  EXPECT_TRUE(r.ends_with("\r\n\r\ntls http/1.1")) << r;
}

// A file body over TLS is read into the record layer a buffer at a time, from a handler thread
// and queued on the I/O thread alike.
TEST_F(TLSServerTest, FileBodies) {
  // 300 KiB spans many TLS records; the trailing marker lets ReadUntil stop once the whole body is
  // in.
  const std::string contents = std::string(300 * 1024, 'k') + "end of file";
  ServedFile file(contents);
  auto mux = file.mux();
  ServerOptions options;
  options.handler = mux;
  Start(std::move(options));
  TLSClient c(port_, 0, "http/1.1");
  ASSERT_TRUE(c.connected());
  // Both requests go over one connection, so the second also checks that the connection stays
  // usable after a large body.
  for (const char* target : {"/f", "/now"}) {
    c.Send("GET " + std::string(target) + " HTTP/1.1\r\nHost: h\r\n\r\n");
    std::string r = c.ReadUntil("end of file");
    EXPECT_TRUE(r.ends_with("\r\n\r\n" + contents)) << target << ": " << r.substr(0, 200);
  }
}

TEST_F(TLSServerTest, RefusesVersionsBelowTLS12AndLogsTheHandshakeError) {
  ServerOptions options;
  options.handler = TLSInfo();
  Start(std::move(options));
  {
    // A client capped at TLS 1.1 meets the server's 1.2 floor, so the handshake fails.
    TLSClient c(port_, TLS1_1_VERSION, "");
    EXPECT_FALSE(c.connected());
  }
  std::string first = FirstError();
  // The logged line names the client's loopback address.
  EXPECT_TRUE(first.starts_with("http: TLS handshake error from 127.0.0.1:")) << first;
}

TEST_F(TLSServerTest, NegotiatedProtocolGoesToItsNextProtoFunction) {
  ServerOptions options;
  options.handler = TLSInfo();
  // The server lists x-test first; the client offers only x-test.
  options.tls.next_protos = {"x-test", "http/1.1"};
  // After the handshake the raw connection goes to this function, which echoes what it reads and
  // appends " handler" when a handler was passed along.
  options.next_proto["x-test"] = [](NextProtoConn c) {
    char buf[16];
    base::Result<size_t> n = c.conn->Read(buf);
    std::string got = n.ok() ? std::string(buf, *n) : "error";
    (void)c.conn->Write("echo:" + got + (c.handler ? " handler" : ""));
    c.conn->Close();
  };
  Start(std::move(options));
  TLSClient c(port_, 0, "x-test");
  ASSERT_TRUE(c.connected());
  EXPECT_EQ(c.alpn(), "x-test");
  c.Send("ping");
  // The exact reply proves the function, not the HTTP handler, answered and that it received the
  // configured handler.
  EXPECT_EQ(c.ReadUntil("handler"), "echo:ping handler");
}

}  // namespace
}  // namespace http
