#include "orvane/internal/racing/conn.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "orvane/internal/racing/buffered.h"
#include "orvane/internal/racing/socket.h"
#include "orvane/internal/racing/tls.h"

namespace orvane::racing {
namespace {

using Bytes = std::vector<uint8_t>;

// A local socket pair: `conn` is the Conn under test, `peer` the plain descriptor of the other end.
struct Pair {
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    auto c = NewSocketConn(fds[0], "/tmp/kiv.sock");
    EXPECT_TRUE(c.ok());
    conn = std::move(*c);
    peer = fds[1];
  }
  ~Pair() {
    if (peer >= 0) ::close(peer);
  }
  void PeerSend(const std::string& s) {
    ASSERT_EQ(::write(peer, s.data(), s.size()), ssize_t(s.size()));
  }
  void ClosePeer() {
    ::close(peer);
    peer = -1;
  }
  std::unique_ptr<Conn> conn;
  int peer = -1;
};

std::string ReadString(Conn& conn, size_t n, const base::Context& ctx = base::Background()) {
  Bytes buf(n);
  base::Error err = ReadFull(ctx, conn, buf);
  EXPECT_FALSE(err) << err.Message();
  return std::string(buf.begin(), buf.end());
}

TEST(SocketConnTest, ReadsAndWritesWithoutAnEndingContext) {
  Pair p;
  p.PeerSend("hello");
  EXPECT_EQ(ReadString(*p.conn, 5), "hello");
  std::string out = "kiv";
  ASSERT_FALSE(p.conn->Write(
      base::Background(),
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(out.data()), out.size())));
  char got[3];
  ASSERT_EQ(::read(p.peer, got, 3), 3);
  EXPECT_EQ(std::string(got, 3), "kiv");
}

TEST(SocketConnTest, EndedContextMakesNoSocketCall) {
  Pair p;
  p.PeerSend("ab");
  auto [expired, cancel_expired] = base::WithDeadline(base::Background(), base::Clock::now());
  auto [cancelled, cancel] = base::WithCancel(base::Background());
  cancel();
  Bytes buf(2);
  struct Case {
    const base::Context& ctx;
    base::Error want;
  } cases[] = {{expired, base::DeadlineExceeded()}, {cancelled, base::Canceled()}};
  for (const Case& c : cases) {
    EXPECT_EQ(ReadFull(c.ctx, *p.conn, buf), c.want);
    EXPECT_EQ(p.conn->Write(c.ctx, buf), c.want);
  }
  // A passed read limit too, with a live context.
  EXPECT_EQ(ReadFull(base::Background(), *p.conn, buf, base::Clock::now()),
            base::DeadlineExceeded());
  // Nothing was consumed, nothing was written.
  EXPECT_EQ(ReadString(*p.conn, 2), "ab");
  char c;
  EXPECT_EQ(::recv(p.peer, &c, 1, MSG_DONTWAIT), -1);
  cancel_expired();
}

TEST(SocketConnTest, WaitingReadEndsWithTheContextOrItsLimit) {
  Pair p;
  Bytes buf(4);
  {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    std::thread canceller([&cancel] { cancel(); });
    EXPECT_EQ(ReadFull(ctx, *p.conn, buf), base::Canceled());
    canceller.join();
  }
  {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(1));
    EXPECT_EQ(ReadFull(ctx, *p.conn, buf), base::DeadlineExceeded());
    cancel();
  }
  EXPECT_EQ(
      ReadFull(base::Background(), *p.conn, buf, base::Clock::now() + std::chrono::milliseconds(1)),
      base::DeadlineExceeded());
  // The connection still works after a read that gave up.
  p.PeerSend("kiv!");
  EXPECT_EQ(ReadString(*p.conn, 4), "kiv!");
}

TEST(SocketConnTest, WaitingWriteEndsWithTheContext) {
  Pair p;
  // Far more than the socket buffers hold, so the write has to wait for the reader.
  Bytes big(64 << 20, 'x');
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread canceller([&cancel] { cancel(); });
  EXPECT_EQ(p.conn->Write(ctx, big), base::Canceled());
  canceller.join();
}

TEST(SocketConnTest, EndOfStreamBeforeAndInsideAFullRead) {
  {
    Pair p;
    p.ClosePeer();
    Bytes buf(2);
    EXPECT_EQ(ReadFull(base::Background(), *p.conn, buf), errorutil::EndOfStream());
  }
  {
    Pair p;
    p.PeerSend("a");
    p.ClosePeer();
    Bytes buf(2);
    base::Error err = ReadFull(base::Background(), *p.conn, buf);
    EXPECT_EQ(err, UnexpectedEndOfStream());
    EXPECT_EQ(err.Message(), "unexpected EOF");
  }
}

TEST(SocketConnTest, WriteToAClosedPeerFails) {
  Pair p;
  p.ClosePeer();
  Bytes data(1 << 20, 'x');
  base::Error err = p.conn->Write(base::Background(), data);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("write /tmp/kiv.sock: ", 0), 0u) << err.Message();
  EXPECT_TRUE(base::As<SocketError>(err));
}

TEST(SocketConnTest, CloseIsIdempotentAndEndsAWaitingRead) {
  Pair p;
  std::thread closer([&p] { EXPECT_FALSE(p.conn->Close()); });
  Bytes buf(1);
  EXPECT_EQ(ReadFull(base::Background(), *p.conn, buf), ClosedError());
  closer.join();
  EXPECT_FALSE(p.conn->Close());
  EXPECT_EQ(p.conn->Write(base::Background(), buf), ClosedError());
  // The peer sees the end of the stream.
  char c;
  EXPECT_EQ(::read(p.peer, &c, 1), 0);
}

TEST(BufferedConnTest, SmallReadsAreServedFromOneBurst) {
  Pair p;
  std::unique_ptr<Conn> conn = NewBufferedConn(std::move(p.conn), 64);
  p.PeerSend("0123456789");
  EXPECT_EQ(ReadString(*conn, 2), "01");
  // The rest is buffered: even an ended context reads it.
  auto [cancelled, cancel] = base::WithCancel(base::Background());
  cancel();
  Bytes buf(3);
  base::Result<size_t> n = conn->Read(cancelled, buf, kNoLimit);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(ReadString(*conn, 5), "56789");
  // Once it is drained the next read waits for the socket, within the context.
  EXPECT_EQ(conn->Read(cancelled, buf, kNoLimit).error(), base::Canceled());
  // A read larger than the buffer bypasses it.
  std::string large(100, 'k');
  p.PeerSend(large);
  EXPECT_EQ(ReadString(*conn, 100), large);
}

TEST(BufferedConnTest, ShowsAndDropsItsUnreadBytesInPlace) {
  Pair p;
  std::unique_ptr<Conn> conn = NewBufferedConn(std::move(p.conn), 64);
  EXPECT_TRUE(conn->Buffered().empty());
  p.PeerSend("0123456789");
  EXPECT_EQ(ReadString(*conn, 2), "01");
  std::span<const uint8_t> held = conn->Buffered();
  EXPECT_EQ(std::string(held.begin(), held.end()), "23456789");
  conn->Discard(3);
  // The view taken before stays as it was; the next read starts after the dropped bytes.
  EXPECT_EQ(std::string(held.begin(), held.end()), "23456789");
  EXPECT_EQ(ReadString(*conn, 2), "56");
  // Dropping more than is held drops what is held.
  conn->Discard(100);
  EXPECT_TRUE(conn->Buffered().empty());
  p.PeerSend("ab");
  EXPECT_EQ(ReadString(*conn, 2), "ab");
}

// The programs ignore SIGPIPE; so does this test, whose TLS close writes its alert to a server
// that has gone.
const bool kSigpipeIgnored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// A self-signed certificate for "localhost", made for the test.
struct TestCertificate {
  TestCertificate() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());
  }
  ~TestCertificate() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  EVP_PKEY* key;
  X509* cert;
};

// A TLS server on one end of a socket pair that echoes what it reads until the stream ends, or
// until it reads "bye": then it sends its close alert and closes.
class TlsEchoServer {
 public:
  TlsEchoServer(int fd, const TestCertificate& cert) : ctx_(SSL_CTX_new(TLS_server_method())) {
    SSL_CTX_use_certificate(ctx_, cert.cert);
    SSL_CTX_use_PrivateKey(ctx_, cert.key);
    thread_ = std::thread([this, fd] {
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        char buf[256];
        int n;
        while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) {
          if (std::string_view(buf, n) == "bye") {
            SSL_shutdown(ssl);
            break;
          }
          SSL_write(ssl, buf, n);
        }
      }
      SSL_free(ssl);
      ::close(fd);
    });
  }
  ~TlsEchoServer() {
    thread_.join();
    SSL_CTX_free(ctx_);
  }

 private:
  SSL_CTX* ctx_;
  std::thread thread_;
};

TEST(TlsConnTest, RoundTripCloseAlertAndVerificationFailure) {
  TestCertificate cert;
  SSL_CTX* client_ctx = SSL_CTX_new(TLS_client_method());
  {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    TlsEchoServer server(fds[1], cert);
    SSL* ssl = SSL_new(client_ctx);
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::minutes(1));
    auto conn = NewTlsClientConn(ctx, fds[0], ssl, "localhost:7687");
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    std::string msg = "kiv over tls";
    ASSERT_FALSE((*conn)->Write(
        ctx, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(msg.data()), msg.size())));
    EXPECT_EQ(ReadString(**conn, msg.size(), ctx), msg);
    EXPECT_FALSE((*conn)->PeerHasClosed());  // idle and open: nothing on the socket

    std::string bye = "bye";  // the server sends its close alert and closes
    ASSERT_FALSE((*conn)->Write(
        ctx, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bye.data()), bye.size())));
    pollfd p{fds[0], POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 60'000), 1);
    EXPECT_TRUE((*conn)->PeerHasClosed());
    EXPECT_FALSE((*conn)->Close());
    EXPECT_FALSE((*conn)->Close());
    cancel();
  }
  {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    TlsEchoServer server(fds[1], cert);
    SSL* ssl = SSL_new(client_ctx);  // no trusted roots: the self-signed certificate is refused
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    auto conn = NewTlsClientConn(base::Background(), fds[0], ssl, "localhost:7687");
    ASSERT_FALSE(conn.ok());
    EXPECT_NE(conn.error().Message().find("tls: failed to verify certificate: "), std::string::npos)
        << conn.error().Message();
  }
  SSL_CTX_free(client_ctx);
}

}  // namespace
}  // namespace orvane::racing
