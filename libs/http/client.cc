/*
 * The blocking HTTP/1.1 client: it keeps idle connections in a pool per scheme, host and port
 * under one mutex, writes each request's head and body, and parses the reply head with
 * ResponseParser. Client::Do reads the request body into memory and calls Transport::RoundTrip
 * once per redirect. Impl::RoundTrip takes a pooled connection or dials a new one, and Exchange
 * writes the request and parses the head. The returned Response's ResponseBody then owns the
 * PersistConn, decodes the body from it, and gives it back to the pool through Put once the reply
 * ended cleanly. A 101 reply hands the connection to an UpgradedConn instead.
 */
#include "libs/http/client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "libs/base/ascii.h"
#include "libs/base/format.h"
#include "libs/http/client_conn.h"
#include "libs/http/client_request.h"
#include "libs/http/response_parser.h"

namespace http {
namespace {

using Clock = std::chrono::steady_clock;

// A connection with the bytes received on it and not parsed yet.
struct PersistConn {
  std::unique_ptr<ClientConn> conn;
  std::vector<char> buf;
  size_t begin = 0;  // buf[begin, end) waits to be parsed
  size_t end = 0;
  std::string key;
  // Set by Fill when any byte arrives; RoundTrip retries a reused connection only while this is
  // still false.
  bool received_any = false;
  bool request_sent = false;  // the next read waits for the reply before trying

  std::string_view Pending() const { return std::string_view(buf.data() + begin, end - begin); }
  // Once every pending byte is consumed, both offsets go back to 0, so the next Fill writes from
  // the start of the buffer without a memmove.
  void Consume(size_t n) {
    begin += n;
    if (begin == end) begin = end = 0;
  }

  // Reads more bytes after the pending ones; 0 at the end of the stream.
  base::Result<size_t> Fill(const base::Context& ctx) {
    // A full buffer is compacted when it has a consumed prefix, and grown otherwise: doubling,
    // with a 16 KiB minimum. An empty buffer becomes 16384 bytes, and a full 16384-byte one with
    // begin 0 becomes 32768.
    if (end == buf.size()) {
      if (begin > 0) {
        std::memmove(buf.data(), buf.data() + begin, end - begin);
        end -= begin;
        begin = 0;
      } else {
        buf.resize(std::max<size_t>(16 * 1024, buf.size() * 2));
      }
    }
    KIV_ASSIGN_OR_RETURN(size_t n,
                         conn->Read(ctx, std::span<char>(buf.data() + end, buf.size() - end),
                                    request_sent));
    // Only the first read after a successful send passes true to ClientConn::Read; later reads of
    // the same reply pass false.
    request_sent = false;
    if (n > 0) received_any = true;
    end += n;
    return n;
  }
};

}  // namespace

// Each ResponseBody holds a shared_ptr to the Impl, so it can still Put its connection back after
// the Transport object is destroyed.
class Transport::Impl : public std::enable_shared_from_this<Transport::Impl> {
 public:
  explicit Impl(TransportOptions options) : options_(std::move(options)) {}
  ~Impl() {
    if (tls_ != nullptr) SSL_CTX_free(tls_);
  }

  base::Result<Response> RoundTrip(Request& req);
  void Put(std::unique_ptr<PersistConn> pc);
  void CloseIdle() {
    std::lock_guard<std::mutex> lock(mu_);
    idle_.clear();
  }

 private:
  // since is when the connection went back to the pool; Get and Put compare it with idle_timeout.
  struct Idle {
    std::unique_ptr<PersistConn> pc;
    Clock::time_point since;
  };

  base::Result<SSL_CTX*> TLSContext();
  std::unique_ptr<PersistConn> Get(const std::string& key);
  base::Result<Response> Exchange(Request& req, PersistConn& pc, const std::string& head,
                                  const std::string& body, std::unique_ptr<PersistConn>& owner);

  const TransportOptions options_;
  std::mutex mu_;
  SSL_CTX* tls_ = nullptr;
  std::map<std::string, std::deque<Idle>> idle_;
};

namespace {

// The body of a client response, parsed straight from the connection into the reader's buffer.
class ResponseBody final : public Body {
 public:
  ResponseBody(std::shared_ptr<Transport::Impl> transport, std::unique_ptr<PersistConn> pc,
               std::unique_ptr<ResponseParser> parser, base::Context ctx, bool reusable)
      : transport_(std::move(transport)),
        pc_(std::move(pc)),
        parser_(std::move(parser)),
        ctx_(std::move(ctx)),
        reusable_(reusable) {
    // A reply whose parse already ended with its head (no body) returns its connection here, at
    // construction.
    if (parser_->done()) Finish();
  }
  ~ResponseBody() override { Close(); }

  base::Result<size_t> Read(std::span<char> out) override {
    // Errors are sticky: after one failure the connection is dropped, and every later Read returns
    // the same error.
    if (error_) return error_;
    if (pc_ == nullptr) return size_t{0};
    base::Result<size_t> n = ReadSome(out);
    if (!n.ok()) {
      error_ = n.error();
      pc_.reset();
    }
    return n;
  }

  void Close() override { pc_.reset(); }

 private:
  base::Result<size_t> ReadSome(std::span<char> out) {
    if (out.empty()) return size_t{0};
    size_t written = 0;
    for (;;) {
      // ParseBody decodes pending bytes into out and advances written. The loop reads more only
      // while it has produced nothing and the body is not done.
      KIV_ASSIGN_OR_RETURN(size_t used, parser_->ParseBody(pc_->Pending(), out, &written));
      pc_->Consume(used);
      if (parser_->done()) {
        Finish();
        return written;
      }
      if (written > 0) return written;
      KIV_ASSIGN_OR_RETURN(size_t got, pc_->Fill(ctx_));
      if (got == 0) {
        KIV_RETURN_IF_ERROR(parser_->End());  // a body delimited by the end of the connection
        pc_.reset();
        return size_t{0};
      }
    }
  }

  void Finish() {
    // The connection is pooled only when reusable and nothing follows the reply on it; leftover
    // bytes would otherwise be parsed as the start of the next reply.
    if (reusable_ && pc_ != nullptr && pc_->Pending().empty()) transport_->Put(std::move(pc_));
    pc_.reset();
  }

  std::shared_ptr<Transport::Impl> transport_;
  std::unique_ptr<PersistConn> pc_;
  std::unique_ptr<ResponseParser> parser_;
  base::Context ctx_;
  bool reusable_;
  base::Error error_;
};

// The connection of a 101 response, with the bytes already read from it.
class UpgradedConn final : public Conn {
 public:
  explicit UpgradedConn(std::unique_ptr<PersistConn> pc) : pc_(std::move(pc)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    const std::string_view pending = pc_->Pending();
    if (!pending.empty()) {
      size_t n = std::min(buf.size(), pending.size());
      std::memcpy(buf.data(), pending.data(), n);
      pc_->Consume(n);
      return n;
    }
    // Once the buffered bytes are drained, reads go straight to the connection under Background,
    // so no request deadline applies to the upgraded stream.
    return pc_->conn->Read(base::Background(), buf);
  }
  base::Error Write(std::string_view data) override {
    return pc_->conn->Write(base::Background(), data);
  }
  void CloseWrite() override { pc_->conn->CloseWrite(); }
  void Close() override { pc_->conn->Close(); }
  std::string RemoteAddr() const override { return pc_->conn->RemoteAddr(); }

 private:
  std::unique_ptr<PersistConn> pc_;
};

}  // namespace

base::Result<SSL_CTX*> Transport::Impl::TLSContext() {
  std::lock_guard<std::mutex> lock(mu_);
  // Built lazily, once, under the pool's mutex. A failure leaves tls_ null, so the next https
  // request tries again.
  if (tls_ != nullptr) return tls_;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return base::New("tls: cannot create client context");
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_default_verify_paths(ctx);
  if (!options_.ca_file.empty() &&
      SSL_CTX_load_verify_locations(ctx, options_.ca_file.c_str(), nullptr) != 1) {
    ERR_clear_error();
    SSL_CTX_free(ctx);
    return base::Errorf("tls: cannot load CA file %s", options_.ca_file);
  }
  // ALPN wire format: a length byte, then the name. sizeof - 1 drops the terminating NUL, so only
  // http/1.1 is offered.
  static const unsigned char kALPN[] = "\x08http/1.1";
  SSL_CTX_set_alpn_protos(ctx, kALPN, sizeof kALPN - 1);
  tls_ = ctx;
  return tls_;
}

// The lock is held only to take a connection out or put one back: the check for a connection the
// peer closed, and the closing of stale ones, are system calls done outside it, so the threads of
// many concurrent requests to one upstream do not queue on each other.
std::unique_ptr<PersistConn> Transport::Impl::Get(const std::string& key) {
  for (;;) {
    Idle idle;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = idle_.find(key);
      if (it == idle_.end() || it->second.empty()) return nullptr;
      idle = std::move(it->second.back());
      it->second.pop_back();
    }
    // An expired connection, or one IdleUsable rejects, is closed when idle is destroyed at the
    // end of the iteration, outside the lock, and the loop tries the next one.
    if (Clock::now() - idle.since < options_.idle_timeout && idle.pc->conn->IdleUsable()) {
      return std::move(idle.pc);
    }
  }
}

void Transport::Impl::Put(std::unique_ptr<PersistConn> pc) {
  // A buffer above 64 KiB is released by swapping it with an empty vector; Fill regrows it to 16
  // KiB on first use.
  if (pc->buf.size() > 64 * 1024) std::vector<char>().swap(pc->buf);  // a big head grew it
  pc->begin = pc->end = 0;
  pc->received_any = false;
  pc->request_sent = false;
  std::vector<Idle> dropped;  // closed after the lock is released
  const Clock::time_point now = Clock::now();
  // The lock is declared after dropped, so it is released first, and evicted connections close
  // outside it.
  std::lock_guard<std::mutex> lock(mu_);
  std::deque<Idle>& list = idle_[pc->key];
  // Evicts from the front while the oldest entry has expired or the list is full. With
  // max_idle_per_host 128 and 128 entries, the oldest is dropped before the push, so the list
  // stays at 128.
  while (!list.empty() && (now - list.front().since >= options_.idle_timeout ||
                           list.size() >= options_.max_idle_per_host)) {
    dropped.push_back(std::move(list.front()));
    list.pop_front();
  }
  list.push_back(Idle{std::move(pc), now});
}

base::Result<Response> Transport::Impl::RoundTrip(Request& req) {
  const std::string& scheme = req.url.scheme;
  if (scheme != "http" && scheme != "https") {
    return base::Errorf("unsupported protocol scheme %q", scheme);
  }
  if (req.url.host.empty()) return base::Errorf("http: no Host in request URL");
  std::string host = req.url.Hostname();
  std::string port = req.url.Port();
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  const std::string key = scheme + "://" + host + ":" + port;

  std::string body;
  if (req.body != nullptr) {
    // The whole body is read before the first attempt, so a retry can resend the same bytes.
    KIV_ASSIGN_OR_RETURN(body, ReadAll(*req.body));
    req.body->Close();
  }
  const std::string head = RequestHead(req, body.size());

  // Only attempt 0 may continue, so a request is tried at most twice.
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<PersistConn> pc = Get(key);
    // Only pooled connections are retried; a dial failure on a fresh one returns at once.
    const bool reused = pc != nullptr;
    if (!reused) {
      SSL_CTX* tls = nullptr;
      if (scheme == "https") {
        KIV_ASSIGN_OR_RETURN(tls, TLSContext());
      }
      KIV_ASSIGN_OR_RETURN(std::unique_ptr<ClientConn> conn,
                           ClientConn::Dial(req.ctx, host, port, tls, host));
      pc = std::make_unique<PersistConn>();
      pc->conn = std::move(conn);
      pc->key = key;
    }
    // ref stays valid for the retry check: Exchange moves owner away only on success, and the
    // check reads ref only on failure.
    PersistConn& ref = *pc;
    // Compared after the exchange, so the retry rule knows whether any byte of this request
    // reached the connection.
    const uint64_t written_before = ref.conn->bytes_written();
    base::Result<Response> resp = Exchange(req, ref, head, body, pc);
    // A pooled connection the server closed before answering: try once more on a fresh one, but
    // only when sending it twice is harmless or it was never sent (a POST the server may have
    // acted on is not repeated).
    if (!resp.ok() && reused && !ref.received_any && !req.ctx.Done() && attempt == 0 &&
        MayRetryOnFreshConnection(req.method, ref.conn->bytes_written() != written_before)) {
      continue;
    }
    return resp;
  }
}

base::Result<Response> Transport::Impl::Exchange(Request& req, PersistConn& pc,
                                                 const std::string& head, const std::string& body,
                                                 std::unique_ptr<PersistConn>& owner) {
  const base::Context& ctx = req.ctx;
  base::Error write_err;
  // Requests with bodies up to 64 KiB go out in one Write; larger bodies are written after the
  // head without building a concatenated copy.
  if (body.size() <= 64 * 1024) {  // one send for a small request
    write_err = pc.conn->Write(ctx, head + body);
  } else {
    write_err = pc.conn->Write(ctx, head);
    if (!write_err) write_err = pc.conn->Write(ctx, body);
  }
  pc.request_sent = !write_err;
  // A failed write with a live context still reads on, so a reply the server already sent is
  // returned; if none comes, the write error is reported.
  if (write_err && ctx.Done()) return ctx.Err();

  Response resp;
  std::unique_ptr<ResponseParser> parser;
  for (;;) {  // informational responses other than 101 are skipped
    // A fresh parser for each head, since each informational reply has its own. The HEAD flag
    // tells it that no body follows; the limit is clamped to the parser's uint32 range.
    parser = std::make_unique<ResponseParser>(
        static_cast<uint32_t>(std::min<size_t>(options_.max_response_header_bytes, UINT32_MAX)),
        req.method == "HEAD");
    resp.header.Clear();
    int version = 11;
    while (!parser->head_done()) {
      if (!pc.Pending().empty()) {
        KIV_ASSIGN_OR_RETURN(size_t used, parser->ParseHead(pc.Pending(), &resp.status_code,
                                                            &resp.status, &version, &resp.header));
        pc.Consume(used);
        if (parser->head_done()) break;
      }
      base::Result<size_t> got = pc.Fill(ctx);
      // End of stream before the head is complete becomes the parser's End error, which for "no
      // reply" reads as EOF.
      if (got.ok() && *got == 0) got = parser->End();
      if (!got.ok()) {
        if (ctx.Done()) return ctx.Err();
        return write_err ? write_err : got.error();
      }
    }
    resp.status = std::to_string(resp.status_code) + " " + resp.status;
    resp.proto = version == 10 ? "HTTP/1.0" : "HTTP/1.1";
    // Any 1xx other than 101 loops. For "100 Continue" followed by 200, the first pass sees 100,
    // and the bytes after its head stay pending for the second parser, which ends with 200.
    if (resp.status_code >= 200 || resp.status_code == 101) break;
  }

  if (resp.status_code == 101) {
    resp.content_length = 0;
    resp.body = NoBody();
    // The connection moves to the caller through upgraded and never returns to the pool.
    resp.upgraded = std::make_unique<UpgradedConn>(std::move(owner));
    return resp;
  }

  // The body is handed out decoded, so the chunked framing headers are removed.
  if (parser->chunked()) {
    resp.header.Del("Transfer-Encoding");
    resp.header.Del("Content-Length");
  }
  const std::optional<uint64_t> length = parser->content_length();
  if (req.method == "HEAD") {
    // For HEAD, the declared length is reported though no body follows; -1 when none was declared.
    resp.content_length = length ? static_cast<int64_t>(*length) : -1;
  } else if (parser->done()) {
    resp.content_length = 0;  // 204, 304, or a declared length of 0
  } else {
    resp.content_length = length ? static_cast<int64_t>(*length) : -1;
  }
  // Reuse needs the server's keep-alive, no "Connection: close" in the request, and a complete
  // write.
  const bool reusable =
      parser->keep_alive() && !HasToken(req.header, "Connection", "close") && !write_err;
  resp.body = std::make_shared<ResponseBody>(shared_from_this(), std::move(owner),
                                             std::move(parser), ctx, reusable);
  return resp;
}

Transport::Transport(TransportOptions options)
    : impl_(std::make_shared<Impl>(std::move(options))) {}
// Only empties the pool; the Impl itself lives on while response bodies still hold it.
Transport::~Transport() { impl_->CloseIdle(); }

base::Result<Response> Transport::RoundTrip(Request& req) { return impl_->RoundTrip(req); }
void Transport::CloseIdleConnections() { impl_->CloseIdle(); }

std::shared_ptr<Transport> DefaultTransport() {
  static const std::shared_ptr<Transport> transport = std::make_shared<Transport>();
  return transport;
}

base::Result<Response> Client::Do(Request req) {
  std::string body;
  // A content_length of 0 counts as no body even when a Body is set.
  const bool has_body = req.body != nullptr && req.content_length != 0;
  if (has_body) {
    KIV_ASSIGN_OR_RETURN(body, ReadAll(*req.body));
    req.body->Close();
  }
  for (int redirects = 0;; ++redirects) {
    // Rebuilt on every hop, so each request sends the body from its start.
    req.body = MakeStringBody(body);
    req.content_length = static_cast<int64_t>(body.size());
    KIV_ASSIGN_OR_RETURN(Response resp, transport_->RoundTrip(req));
    const int code = resp.status_code;
    const bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    const std::string location = resp.header.Get("Location");
    if (!redirect || location.empty()) return resp;
    // Redirects followed so far: the eleventh redirect reply fails, with its body closed.
    if (redirects == 10) {
      resp.body->Close();
      return base::New("stopped after 10 redirects");
    }
    base::Result<URL> ref = ParseURL(location);
    if (!ref.ok())
      return base::Errorf("failed to parse Location header %q: %w", location, ref.error());
    URL next = *ref;
    // A relative Location takes the current scheme, and also the host when it has none. For path
    // /a/b and Location "c", dir is "/a/" and the new path is "/a/c"; a path starting with "/" is
    // kept as is.
    if (next.scheme.empty()) {
      next.scheme = req.url.scheme;
      if (next.host.empty()) {
        next.host = req.url.host;
        if (next.path.empty() || next.path[0] != '/') {
          std::string dir = req.url.path.substr(0, req.url.path.rfind('/') + 1);
          next.path = (dir.empty() ? "/" : dir) + next.path;
          next.raw_path.clear();
        }
      }
    }
    resp.body->Close();
    // 301, 302 and 303 turn other methods into GET and drop the body and Content-Type; 307 and 308
    // keep both.
    if (code == 301 || code == 302 || code == 303) {
      if (req.method != "GET" && req.method != "HEAD") req.method = "GET";
      body.clear();
      req.header.Del("Content-Type");
    }
    // Credentials are dropped whenever the host or the scheme changes.
    if (next.host != req.url.host || next.scheme != req.url.scheme) {
      for (const char* sensitive : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) {
        req.header.Del(sensitive);
      }
    }
    req.url = next;
    // Cleared so the previous hop's host value is not carried into the next request.
    req.host.clear();
  }
}

base::Result<Response> Client::Get(const base::Context& ctx, std::string_view url) {
  KIV_ASSIGN_OR_RETURN(Request req, NewRequest(ctx, "GET", url));
  return Do(std::move(req));
}

}  // namespace http
