/*
 * Serves one HTTP/2 connection by driving an nghttp2 server session in memory from the thread that
 * calls Run. A reader thread spawned on the handler pool copies socket bytes into inbox_. Run
 * feeds those bytes to nghttp2, whose callbacks build a Stream per request, and Dispatch submits
 * each finished request's handler to the pool. Handler threads store reply heads and bytes in
 * their Stream and mark it dirty, and Run submits them and writes nghttp2's output outside the
 * lock. The single mutex mu_ guards all shared state, callbacks included.
 */
#include "libs/http/http2.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "libs/base/format.h"
#include "libs/http/handler_pool.h"
#include "libs/http/sniff.h"
#include "libs/http/status.h"

namespace http {
namespace {

using Clock = std::chrono::steady_clock;

// Queued reply bytes beyond which a handler's Write waits for the peer.
constexpr size_t kMaxQueued = 256 * 1024;
// Bytes read from the peer and not yet processed beyond which the reader stops reading.
constexpr size_t kMaxInbox = 256 * 1024;

// Headers that HTTP/2 forbids in a reply.
bool ConnectionSpecific(std::string_view key) {
  // Compared against canonical keys, the form in which reply_header stores them.
  return key == "Connection" || key == "Keep-Alive" || key == "Proxy-Connection" ||
         key == "Transfer-Encoding" || key == "Upgrade";
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // HTTP/2 requires lower-case field names, so each reply key is lowered before it is sent.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct Stream {
  int32_t id = 0;
  // Request, filled while its frames arrive.
  std::string method, scheme, authority, path;
  Header header;
  std::vector<std::string> cookies;
  std::string body;
  // Set once the body passes max_body_bytes; the body is then dropped and the request is answered
  // with 413 instead of reaching the handler.
  bool too_large = false;
  // Also set by Reset, so later frames for a refused stream are ignored.
  bool dispatched = false;
  Clock::time_point begun_at;  // the request's first frame
  // Reply, written by the handler thread and sent by the session thread (both under the mutex).
  bool is_head = false;
  int status = 0;
  Header reply_header;
  bool head_ready = false;
  bool head_submitted = false;
  // Bytes before queued_off have already been handed to nghttp2; Queued() is what remains.
  std::string queued;
  size_t queued_off = 0;
  bool finished = false;
  bool aborted = false;  // the handler ended the reply as failed: the stream is reset
  // ReadReply found nothing to send and paused the stream; SubmitDirty resumes it once the stream
  // is dirty again.
  bool deferred = false;
  bool closed = false;
  base::CancelFunc cancel;
  // Append waits here while too much is queued; ReadReply and stream closure wake it.
  std::condition_variable space;

  size_t Queued() const { return queued.size() - queued_off; }
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(const HTTP2Options& options, NextProtoConn npc)
      : options_(options), npc_(std::move(npc)) {}
  ~Session() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  void Run();

  // Called by handler threads.
  void HeadReady(Stream& s, int status, const Header& header);
  base::Error Append(Stream& s, std::string_view data);
  void Finish(Stream& s);
  void Abort(Stream& s);

 private:
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user);
  static int OnDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                         void* user);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user);
  static ssize_t ReadReply(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source* source, void*);

  bool Setup();
  void Dispatch(const std::shared_ptr<Stream>& s);
  void SubmitDirty();
  void MarkDirty(Stream& s) {
    dirty_.insert(s.id);
    cv_.notify_all();
  }
  void ReadLoop();
  // Resets the streams whose request did not arrive within the read limit (all of them when the
  // server shuts down); returns the earliest time another one may pass it.
  Clock::time_point ExpireUnfinished(Clock::time_point now);
  void Reset(Stream& s, uint32_t code);

  const HTTP2Options options_;
  NextProtoConn npc_;
  nghttp2_session* session_ = nullptr;

  std::mutex mu_;
  std::condition_variable cv_;
  // Bytes read by ReadLoop that nghttp2 has not taken yet; they can exceed kMaxInbox by at most
  // one read.
  std::string inbox_;
  std::condition_variable inbox_space_;
  bool stop_reader_ = false;
  bool reader_done_ = false;
  size_t buffered_body_ = 0;  // request body bytes of streams not yet dispatched
  bool shutdown_ = false;
  bool goaway_sent_ = false;
  int running_handlers_ = 0;
  std::map<int32_t, std::shared_ptr<Stream>> streams_;
  // Ids of streams with a new head, new bytes, a finish or an abort, for SubmitDirty to act on.
  std::set<int32_t> dirty_;
};

// The ResponseWriter of one HTTP/2 stream; lives on the handler's thread.
class StreamWriter final : public ResponseWriter {
 public:
  StreamWriter(std::shared_ptr<Session> session, std::shared_ptr<Stream> stream)
      : session_(std::move(session)), stream_(std::move(stream)) {}

  Header& header() override { return header_; }
  void WriteHeader(int status) override {
    // Informational statuses and repeated calls are ignored, so only the first final status
    // reaches the session.
    if (wrote_header_ || status < 200) return;
    wrote_header_ = true;
    status_ = status;
    session_->HeadReady(*stream_, status, header_);
  }
  base::Error Write(std::string_view data) override {
    if (!wrote_header_) {
      // The first Write without an explicit head sniffs the Content-Type from this chunk and sends
      // 200.
      if (!header_.Has("Content-Type")) header_.Set("Content-Type", DetectContentType(data));
      WriteHeader(kStatusOK);
    }
    if (status_ == kStatusNoContent || status_ == kStatusNotModified) return ErrBodyNotAllowed();
    // A HEAD reply counts as written but sends nothing, and an empty write never wakes the
    // session.
    if (stream_->is_head || data.empty()) return {};
    return session_->Append(*stream_, data);
  }
  void Abort() override { session_->Abort(*stream_); }
  void Finish() {
    // A handler that wrote nothing still gets a 200 head, so every dispatched stream is answered.
    if (!wrote_header_) WriteHeader(kStatusOK);
    session_->Finish(*stream_);
  }

 private:
  std::shared_ptr<Session> session_;
  std::shared_ptr<Stream> stream_;
  Header header_;
  bool wrote_header_ = false;
  int status_ = 0;
};

void Session::HeadReady(Stream& s, int status, const Header& header) {
  std::lock_guard<std::mutex> lock(mu_);
  s.status = status;
  s.reply_header = header;
  s.head_ready = true;
  MarkDirty(s);
}

base::Error Session::Append(Stream& s, std::string_view data) {
  std::unique_lock<std::mutex> lock(mu_);
  // Blocks the handler thread while 256 KiB or more is unsent. ReadReply wakes it as nghttp2 takes
  // bytes, and a closed stream releases it with an error.
  s.space.wait(lock, [&] { return s.closed || s.Queued() < kMaxQueued; });
  if (s.closed || s.aborted) return base::New("http2: stream closed");
  // Compacts only once at least half the buffer has been sent. With 300 KiB queued and 200 KiB
  // sent, 200*2 >= 300, so the sent 200 KiB are erased; with 100 KiB sent, nothing is erased yet.
  if (s.queued_off > 0 && s.queued_off * 2 >= s.queued.size()) {  // drop what was sent
    s.queued.erase(0, s.queued_off);
    s.queued_off = 0;
  }
  s.queued.append(data);
  MarkDirty(s);
  return {};
}

void Session::Abort(Stream& s) {
  std::lock_guard<std::mutex> lock(mu_);
  s.aborted = true;
  MarkDirty(s);
}

void Session::Finish(Stream& s) {
  std::lock_guard<std::mutex> lock(mu_);
  s.finished = true;
  // Pairs with the increment in Dispatch; MarkDirty's notify also wakes the teardown in Run that
  // waits for this count to reach zero.
  --running_handlers_;
  MarkDirty(s);
}

int Session::OnBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Session*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto s = std::make_shared<Stream>();
  s->id = frame->hd.stream_id;
  s->begun_at = Clock::now();
  self->streams_[s->id] = s;
  // nghttp2 hands this raw pointer back to OnHeader and OnDataChunk, while streams_ owns the
  // Stream until OnStreamClose erases it.
  nghttp2_session_set_stream_user_data(session, s->id, s.get());
  return 0;
}

int Session::OnHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void*) {
  auto* s =
      static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
  // Header fields arriving after dispatch, such as trailers, are ignored.
  if (s == nullptr || s->dispatched) return 0;
  std::string_view key(reinterpret_cast<const char*>(name), namelen);
  std::string val(reinterpret_cast<const char*>(value), valuelen);
  if (key == ":method") {
    s->method = std::move(val);
  } else if (key == ":scheme") {
    s->scheme = std::move(val);
  } else if (key == ":authority") {
    s->authority = std::move(val);
  } else if (key == ":path") {
    s->path = std::move(val);
  } else if (key == "cookie") {
    s->cookies.push_back(std::move(val));
  } else if (!key.starts_with(':')) {
    s->header.Add(key, std::move(val));
  }
  return 0;
}

int Session::OnDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data,
                         size_t len, void* user) {
  auto* self = static_cast<Session*>(user);
  auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, id));
  if (s == nullptr || s->too_large || s->dispatched) return 0;
  if (s->body.size() + len > self->options_.max_body_bytes) {
    s->too_large = true;
    self->buffered_body_ -= s->body.size();
    std::string().swap(s->body);
    return 0;
  }
  // The connection's cap across undispatched streams. With a 1 MiB limit and 900 KiB buffered, a
  // 200 KiB chunk resets this stream while the other streams keep their bodies.
  if (self->buffered_body_ + len > self->options_.max_connection_body_bytes) {
    // The connection holds as much unfinished body as it may: this stream is refused.
    self->Reset(*s, NGHTTP2_ENHANCE_YOUR_CALM);
    return 0;
  }
  s->body.append(reinterpret_cast<const char*>(data), len);
  self->buffered_body_ += len;
  return 0;
}

int Session::OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Session*>(user);
  // A request is complete on END_STREAM, whether that flag comes on its HEADERS frame (no body) or
  // on its last DATA frame.
  if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
    return 0;
  }
  auto it = self->streams_.find(frame->hd.stream_id);
  if (it != self->streams_.end() && !it->second->dispatched) self->Dispatch(it->second);
  return 0;
}

int Session::OnStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
  auto* self = static_cast<Session*>(user);
  auto it = self->streams_.find(id);
  if (it == self->streams_.end()) return 0;
  Stream& s = *it->second;
  // Dispatch and Reset already removed a dispatched stream's body from the total, so only
  // undispatched streams are subtracted here.
  if (!s.dispatched) self->buffered_body_ -= s.body.size();
  s.closed = true;
  // Cancelling the context and waking Append lets a running handler see the closed stream; its
  // StreamWriter keeps the Stream alive after the erase.
  if (s.cancel) s.cancel();
  s.space.notify_all();
  self->streams_.erase(it);
  self->dirty_.erase(id);
  return 0;
}

ssize_t Session::ReadReply(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source* source, void*) {
  auto* s = static_cast<Stream*>(source->ptr);
  if (s->aborted) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
  const size_t n = std::min(length, s->Queued());
  // With nothing queued and the handler still writing, the stream pauses until SubmitDirty resumes
  // it.
  if (n == 0 && !s->finished) {
    s->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  std::memcpy(buf, s->queued.data() + s->queued_off, n);
  s->queued_off += n;
  // EOF is set only when the handler has finished and every byte is out, so the last DATA frame
  // ends the stream.
  if (s->finished && s->Queued() == 0) *flags |= NGHTTP2_DATA_FLAG_EOF;
  s->space.notify_all();
  return static_cast<ssize_t>(n);
}

// Runs under mu_: starts the handler of a complete request on the handler pool.
void Session::Dispatch(const std::shared_ptr<Stream>& s) {
  s->dispatched = true;
  // The body moves into the Request, so it leaves the connection's buffered total here.
  buffered_body_ -= s->body.size();
  Request r;
  r.method = s->method;
  base::Result<URL> url =
      s->method == "CONNECT" ? ParseURL("//" + s->authority) : ParseRequestURI(s->path);
  // A request that lacks :method, has an unparsable target or a control byte in its path, or lacks
  // :path without being CONNECT is reset as a protocol error and never reaches a handler.
  if (s->method.empty() || !url.ok() || HasControlByte(url->path) ||
      (s->method != "CONNECT" && s->path.empty())) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_PROTOCOL_ERROR);
    return;
  }
  r.url = std::move(*url);
  r.proto = "HTTP/2.0";
  r.proto_major = 2;
  r.proto_minor = 0;
  r.header = std::move(s->header);
  if (!s->cookies.empty()) {
    std::string joined;
    for (const std::string& c : s->cookies) joined += (joined.empty() ? "" : "; ") + c;
    r.header.Set("Cookie", joined);
  }
  r.host = s->authority.empty() ? r.header.Get("Host") : s->authority;
  r.request_uri = s->path;
  r.remote_addr = npc_.remote_addr;
  r.tls = true;
  r.tls_protocol = "h2";
  r.content_length = static_cast<int64_t>(s->body.size());
  r.body = s->body.empty() ? NoBody() : MakeStringBody(std::move(s->body));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  r.ctx = ctx;
  s->cancel = cancel;
  s->is_head = s->method == "HEAD";
  ++running_handlers_;

  HandlerPtr handler = npc_.handler;
  // The body was dropped for its size, so a fixed 413 handler answers instead of the connection's
  // handler.
  if (s->too_large) {
    handler = MakeHandler([](ResponseWriter& w, Request&) {
      Error(w, "http: request body too large", kStatusRequestEntityTooLarge);
    });
  }
  const bool accepted =
      npc_.pool->Submit([self = shared_from_this(), s, handler, r = std::move(r)]() mutable {
        StreamWriter w(self, s);
        try {
          handler->ServeHTTP(w, r);
        } catch (const std::exception& e) {
          self->npc_.error_log(base::Sprintf("http2: panic serving %s: %s", r.remote_addr,
                                             std::string(e.what())));
        }
        // Also runs after a caught exception, so the stream always ends and running_handlers_
        // drops.
        w.Finish();
        s->cancel();
      });
  if (!accepted) {
    // No thread for it: the peer may send it again later.
    --running_handlers_;
    s->cancel();
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_REFUSED_STREAM);
  }
}

void Session::Reset(Stream& s, uint32_t code) {
  if (!s.dispatched) {
    buffered_body_ -= s.body.size();
    std::string().swap(s.body);
    s.dispatched = true;  // nothing more is taken for it
  }
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, code);
}

Clock::time_point Session::ExpireUnfinished(Clock::time_point now) {
  Clock::time_point next = Clock::time_point::max();
  for (auto& [id, s] : streams_) {
    if (s->dispatched) continue;
    // Example: with a 10 s read limit, a stream begun at 0 s and checked at 4 s sets next to 10 s;
    // checked at 10 s or later, it is reset with CANCEL.
    const Clock::time_point limit = s->begun_at + options_.read_timeout;
    if (shutdown_ || limit <= now) {
      Reset(*s, NGHTTP2_CANCEL);
    } else {
      next = std::min(next, limit);
    }
  }
  return next;
}

// Runs under mu_: submits reply heads and resumes streams that have new bytes.
void Session::SubmitDirty() {
  for (int32_t id : dirty_) {
    auto it = streams_.find(id);
    if (it == streams_.end()) continue;
    Stream& s = *it->second;
    // An aborted stream gets RST_STREAM INTERNAL_ERROR unless it is already closed; if its body
    // was already submitted, ReadReply fails it as well.
    if (s.aborted) {
      if (!s.closed) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id,
                                               NGHTTP2_INTERNAL_ERROR);
      continue;
    }
    if (!s.head_ready) continue;
    if (!s.head_submitted) {
      s.head_submitted = true;
      // fields owns the lowered names and values that the entries of nva point into, so it must
      // outlive the submit call.
      std::vector<std::pair<std::string, std::string>> fields;
      fields.emplace_back(":status", std::to_string(s.status));
      for (const auto& [key, values] : s.reply_header) {
        if (ConnectionSpecific(key)) continue;
        for (const std::string& v : values) fields.emplace_back(Lower(key), v);
      }
      std::vector<nghttp2_nv> nva;
      for (auto& [k, v] : fields) {
        nva.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()),
                       k.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
      }
      // Without a body, no data provider is given and the head alone ends the stream. This applies
      // to HEAD, 204 and 304, and to a handler that finished with nothing queued, such as one that
      // only called WriteHeader.
      const bool no_body = s.is_head || s.status == kStatusNoContent ||
                           s.status == kStatusNotModified || (s.finished && s.Queued() == 0);
      nghttp2_data_provider provider;
      provider.source.ptr = &s;
      provider.read_callback = &Session::ReadReply;
      nghttp2_submit_response(session_, s.id, nva.data(), nva.size(),
                              no_body ? nullptr : &provider);
    } else if (s.deferred) {
      s.deferred = false;
      // Only a paused stream needs resuming; a stream still sending picks up new bytes on its next
      // ReadReply.
      nghttp2_session_resume_data(session_, s.id);
    }
  }
  dirty_.clear();
}

bool Session::Setup() {
  nghttp2_session_callbacks* cbs;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Session::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &Session::OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Session::OnDataChunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Session::OnFrameRecv);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Session::OnStreamClose);
  const int rv = nghttp2_session_server_new(&session_, cbs, this);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return false;
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, options_.max_concurrent_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  // The connection window (stream 0) is raised to 1 MiB to match the per-stream window, so uploads
  // are not held to the protocol's smaller default.
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, 1 << 20);
  return true;
}

// Reads until the peer ends or the session stops it; pauses while the session has not taken what
// was read (a session blocked writing to a peer that does not read stops reading from it too).
void Session::ReadLoop() {
  std::vector<char> buffer(16 * 1024);
  for (;;) {
    base::Result<size_t> n = npc_.conn->Read(buffer);
    std::unique_lock<std::mutex> lock(mu_);
    if (n.ok() && *n > 0) {
      inbox_.append(buffer.data(), *n);
      cv_.notify_all();
      // Waits only after appending, which is why inbox_ can exceed kMaxInbox by one read before
      // reading pauses.
      inbox_space_.wait(lock, [&] { return inbox_.size() < kMaxInbox || stop_reader_; });
    }
    if (!n.ok() || *n == 0 || stop_reader_) {
      reader_done_ = true;
      cv_.notify_all();
      return;
    }
  }
}

void Session::Run() {
  if (!Setup()) {
    npc_.conn->Close();
    return;
  }
  // The callback holds only a weak pointer, so a server shutdown after the session has ended
  // touches nothing.
  base::StopFunc stop_watch = npc_.shutdown.AfterFunc([weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      std::lock_guard<std::mutex> lock(self->mu_);
      self->shutdown_ = true;
      self->cv_.notify_all();
    }
  });
  // The reader counts against the pool cap; if no thread is available for it, the connection is
  // closed at once.
  if (!npc_.pool->Spawn([self = shared_from_this()] { self->ReadLoop(); })) {
    stop_watch();
    npc_.conn->Close();
    return;
  }
  Clock::time_point last_active = Clock::now();
  Clock::time_point next_expiry = Clock::time_point::max();

  for (;;) {
    std::string out;
    bool done = false;
    {
      std::unique_lock<std::mutex> lock(mu_);
      // Sleeps until the idle deadline or the next read-limit expiry, whichever is earlier, unless
      // input, reply work, the reader's end or a pending GOAWAY wakes it first.
      const Clock::time_point wake = std::min(last_active + options_.idle_timeout, next_expiry);
      const bool woken = cv_.wait_until(lock, wake, [&] {
        return !inbox_.empty() || !dirty_.empty() || reader_done_ || (shutdown_ && !goaway_sent_);
      });
      const bool idle = streams_.empty() && running_handlers_ == 0;
      if (!inbox_.empty()) {
        const ssize_t rv = nghttp2_session_mem_recv(
            session_, reinterpret_cast<const uint8_t*>(inbox_.data()), inbox_.size());
        inbox_.clear();
        inbox_space_.notify_all();
        if (rv < 0) {
          npc_.error_log(base::Sprintf("http2: server connection error from %s: %s",
                                       npc_.remote_addr, nghttp2_strerror(static_cast<int>(rv))));
          done = true;
        }
      }
      // Idle shutdown needs the wait to have timed out, no streams and no running handlers, and a
      // full idle_timeout since the last activity.
      if (!woken && idle && Clock::now() >= last_active + options_.idle_timeout) {
        shutdown_ = true;  // idle for too long: say goodbye like a shutdown
      }
      next_expiry = ExpireUnfinished(Clock::now());
      if (shutdown_ && !goaway_sent_) {
        goaway_sent_ = true;
        // The last processed stream id tells the peer which requests will still be answered.
        nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                              nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                              nullptr, 0);
      }
      SubmitDirty();
      const uint8_t* data;
      ssize_t n;
      // Collects every pending frame under the lock; the socket write happens after the lock is
      // released, so handlers are not blocked on the peer.
      while ((n = nghttp2_session_mem_send(session_, &data)) > 0) {
        out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      }
      if (n < 0) done = true;
      if (!streams_.empty() || running_handlers_ > 0) last_active = Clock::now();
      const bool finished_streams = streams_.empty() && running_handlers_ == 0;
      // The loop ends when the reader has stopped, when a GOAWAY was sent and no stream or handler
      // remains, or when nghttp2 has nothing left to read or write.
      if (reader_done_ || (goaway_sent_ && finished_streams) ||
          (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_))) {
        done = true;
      }
    }
    if (!out.empty() && npc_.conn->Write(out)) done = true;
    if (done) break;
  }

  stop_watch();
  npc_.conn->Close();
  std::unique_lock<std::mutex> lock(mu_);
  // Releases a reader waiting for inbox space, since Run no longer drains inbox_.
  stop_reader_ = true;
  inbox_space_.notify_all();
  cv_.wait(lock, [&] { return reader_done_; });
  for (auto& [id, s] : streams_) {
    // Marking streams closed makes blocked and later Appends fail at once, and cancelling their
    // contexts signals their handlers.
    s->closed = true;
    if (s->cancel) s->cancel();
    s->space.notify_all();
  }
  // Handlers still running hold the streams; wait for them so the connection counts as active
  // until its last request is done.
  cv_.wait(lock, [&] { return running_handlers_ == 0; });
  streams_.clear();
}

}  // namespace

NextProtoFunc NewHTTP2Server(HTTP2Options options) {
  return [options](NextProtoConn npc) {
    // Run blocks the calling thread for the connection's lifetime; the reader and the handler jobs
    // hold their own shared_ptrs to the session.
    auto session = std::make_shared<Session>(options, std::move(npc));
    session->Run();
  };
}

}  // namespace http
