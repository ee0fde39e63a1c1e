#include "libs/http/server_writer.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <optional>

#include "libs/base/strconv.h"
#include "libs/http/sniff.h"
#include "libs/http/status.h"

namespace http {
namespace {

// Body bytes a handler may write before the response head goes out with chunked framing.
constexpr size_t kBufferBeforeChunking = 32 * 1024;

// "Mon, 02 Jan 2006 15:04:05 GMT" for now, computed once a second per thread. Kept in plain
// thread-local bytes: a handler thread that ends has no destructor to run for it.
std::string_view DateText() {
  thread_local std::time_t cached_second = 0;
  thread_local char cached[64];
  thread_local size_t cached_size = 0;
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm tm;
    gmtime_r(&now, &tm);
    cached_size = std::strftime(cached, sizeof cached, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached_second = now;
  }
  return std::string_view(cached, cached_size);
}

bool BodyAllowedForStatus(int status) {
  return !((status >= 100 && status <= 199) || status == 204 || status == 304);
}

}  // namespace

void ServerWriter::WriteHeader(int status) {
  if (hijacked_ || wrote_header_) return;
  wrote_header_ = true;
  status_ = status;
  if (header_.Has("Content-Length")) {
    std::optional<uint64_t> n = base::ParseUint(header_.Get("Content-Length"));
    if (n && *n <= static_cast<uint64_t>(INT64_MAX)) {
      declared_length_ = static_cast<int64_t>(*n);
    } else {
      header_.Del("Content-Length");  // not a length: the server frames the body itself
    }
  }
}

base::Error ServerWriter::Write(std::string_view data) {
  if (hijacked_) return ErrHijacked();
  if (!wrote_header_) WriteHeader(kStatusOK);
  if (!BodyAllowedForStatus(status_)) return ErrBodyNotAllowed();
  if (base::Error err = Broken()) return err;
  written_ += static_cast<int64_t>(data.size());
  if (declared_length_ >= 0 && written_ > declared_length_) {
    static const base::Error err = base::New("http: wrote more than the declared Content-Length");
    return err;
  }
  if (head_) return base::Error();
  out_.append(data);
  if (out_.size() >= kBufferBeforeChunking) return Send(false);
  return base::Error();
}

// A body of declared length: the head and what is buffered go first, then the file part, which
// the connection sends itself (sendfile on plain sockets, one buffer at a time over TLS). A
// handler thread waits for it; on the I/O thread it is only queued, so a file of any size costs
// no memory there. A small part is read into the body buffer instead and goes out with the head
// in one send: for a file of a few KiB that saves more system calls than the copy costs, and
// from a handler thread it saves the round trip to the I/O thread.
base::Error ServerWriter::WriteFile(int fd, int64_t offset, int64_t length) {
  const int64_t copy_up_to = on_io_thread_ ? 16 * 1024 : 64 * 1024;
  const bool framed = !hijacked_ && !head_ && wrote_header_ && declared_length_ >= 0 &&
                      written_ + length <= declared_length_ && BodyAllowedForStatus(status_);
  if (framed && length <= copy_up_to && out_.size() + static_cast<size_t>(length) <
                                            kBufferBeforeChunking) {
    if (base::Error err = Broken()) return err;
    return ReadIntoBody(fd, offset, length);
  }
  if (!framed || length <= copy_up_to) return ResponseWriter::WriteFile(fd, offset, length);
  if (base::Error err = Broken()) return err;
  const int copy = ::dup(fd);
  if (copy < 0) return ResponseWriter::WriteFile(fd, offset, length);
  if (base::Error err = Send(false)) {
    ::close(copy);
    return err;
  }
  if (on_io_thread_) {
    // Queued behind the head; the connection reads and sends it as the socket takes it.
    queued_ = true;
    link_->PostFile(copy, offset, length, nullptr);
    written_ += length;
    return base::Error();
  }
  Waiter waiter;
  link_->PostFile(copy, offset, length, &waiter);
  IoResult r = waiter.Wait();
  if (!r.error.empty()) {
    broken_ = base::New(r.error);
    return broken_;
  }
  written_ += length;
  return base::Error();
}

// Appends the file part to the buffered body with no copy in between.
base::Error ServerWriter::ReadIntoBody(int fd, int64_t offset, int64_t length) {
  const size_t old = out_.size();
  out_.resize(old + static_cast<size_t>(length));
  size_t done = 0;
  while (done < static_cast<size_t>(length)) {
    ssize_t n = ::pread(fd, out_.data() + old + done, static_cast<size_t>(length) - done,
                        static_cast<off_t>(offset) + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      out_.resize(old);
      return ErrFileShrank();
    }
    done += static_cast<size_t>(n);
  }
  written_ += length;
  return base::Error();
}

base::Error ServerWriter::Flush() {
  if (hijacked_) return ErrHijacked();
  if (!wrote_header_) WriteHeader(kStatusOK);
  if (base::Error err = Broken()) return err;
  return Send(false);
}

void ServerWriter::Abort() {
  if (hijacked_ || broken_) return;
  static const base::Error err = base::New("http: response aborted");
  broken_ = err;
}

base::Result<std::unique_ptr<Conn>> ServerWriter::Hijack() {
  if (hijacked_) return ErrHijacked();
  if (wrote_header_ && !head_sent_) {
    if (base::Error err = Send(false)) return err;
  }
  hijacked_ = true;
  return link_->Detach();
}

// A body shorter than its declared Content-Length goes out as it is and the connection closes,
// so the client sees the response cut short instead of taking the next one for the rest of it.
void ServerWriter::Finish() {
  if (hijacked_) return;
  if (!wrote_header_) WriteHeader(kStatusOK);
  if (Broken()) {
    link_->RequestDone(false);
    return;
  }
  if (declared_length_ >= 0 && !head_ && BodyAllowedForStatus(status_) &&
      written_ < declared_length_) {
    keep_alive_ = false;
  }
  std::string bytes = Frame(true);
  // Sent directly only when nothing queued is still ahead of these bytes.
  if (keep_alive_ && !queued_ && link_->FinishDirectly(bytes)) return;
  link_->PostWrite(std::move(bytes), nullptr, true, keep_alive_);
}

base::Error ServerWriter::Broken() const {
  if (broken_) return broken_;
  if (link_->closed()) {
    static const base::Error err = base::New("http: connection closed");
    return err;
  }
  return base::Error();
}

base::Error ServerWriter::Send(bool final) {
  std::string bytes = Frame(final);
  if (bytes.empty()) return base::Error();
  if (on_io_thread_) {
    // The I/O thread cannot wait for itself: the bytes are queued and sent after this handler.
    queued_ = true;
    link_->PostWrite(std::move(bytes), nullptr, false, keep_alive_);
    return base::Error();
  }
  Waiter waiter;
  link_->PostWrite(std::move(bytes), &waiter, false, keep_alive_);
  IoResult r = waiter.Wait();
  if (!r.error.empty()) {
    broken_ = base::New(r.error);
    return broken_;
  }
  return base::Error();
}

std::string ServerWriter::Frame(bool final) {
  std::string bytes;
  if (!head_sent_) {
    head_sent_ = true;
    AppendHead(final, &bytes);
  }
  if (chunked_) {
    if (!out_.empty()) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", out_.size());
      bytes += size;
      bytes += out_;
      bytes += "\r\n";
    }
    if (final) bytes += "0\r\n\r\n";
  } else {
    bytes += out_;
  }
  out_.clear();
  return bytes;
}

// Writes the head into *out, which is sized once for the head and the buffered body after it.
void ServerWriter::AppendHead(bool final, std::string* out) {
  const bool body_allowed = BodyAllowedForStatus(status_);
  // The fields the framing depends on, found in one pass over the handler's header.
  bool has_type = false, has_encoding = false, has_length = false, has_date = false;
  for (const auto& field : header_) {
    const std::string_view key = field.first;
    has_type = has_type || key == "Content-Type";
    has_encoding = has_encoding || key == "Transfer-Encoding";
    has_length = has_length || key == "Content-Length";
    has_date = has_date || key == "Date";
  }
  if (body_allowed && !has_type && !head_ && !out_.empty() && !has_encoding) {
    header_.Set("Content-Type", DetectContentType(out_));
  }
  bool add_length = false;
  if (body_allowed && !has_length && status_ != kStatusSwitchingProtocols) {
    if (final && (!head_ || written_ > 0)) {
      add_length = true;
    } else if (!head_ && !final) {
      if (proto_minor_ >= 1) {
        chunked_ = true;
      } else {
        keep_alive_ = false;  // the end of the body is the end of the connection
      }
    }
  }
  if (!body_allowed) header_.Del("Content-Length");
  if (link_->server_shutting_down()) keep_alive_ = false;
  if (!keep_alive_ && proto_minor_ >= 1) {
    header_.Set("Connection", "close");
  } else if (keep_alive_ && proto_minor_ == 0) {
    header_.Set("Connection", "keep-alive");
  }
  // Room for the status line, the fields, Date, the framing field and the body's first part.
  size_t size = 128 + out_.size();
  for (const auto& [key, values] : header_) {
    for (const std::string& v : values) size += key.size() + v.size() + 4;
  }
  out->reserve(size);
  char number[24];
  out->append("HTTP/1.1 ");
  out->append(number, std::to_chars(number, number + sizeof number, status_).ptr);
  out->push_back(' ');
  if (StatusText(status_).empty()) {
    out->append("status code ");
    out->append(number, std::to_chars(number, number + sizeof number, status_).ptr);
  } else {
    out->append(StatusText(status_));
  }
  out->append("\r\n");
  for (const auto& [key, values] : header_) {
    for (const std::string& v : values) {
      out->append(key);
      out->append(": ");
      // A line break in a value would start a header of its own; it is replaced by a space.
      const size_t at = out->size();
      out->append(v);
      if (v.find('\r') != std::string::npos || v.find('\n') != std::string::npos) {
        for (auto c = out->begin() + static_cast<std::ptrdiff_t>(at); c != out->end(); ++c) {
          if (*c == '\r' || *c == '\n') *c = ' ';
        }
      }
      out->append("\r\n");
    }
  }
  if (!has_date) {
    out->append("Date: ");
    out->append(DateText());
    out->append("\r\n");
  }
  if (add_length) {
    out->append("Content-Length: ");
    out->append(number, std::to_chars(number, number + sizeof number, written_).ptr);
    out->append("\r\n");
  } else if (chunked_) {
    out->append("Transfer-Encoding: chunked\r\n");
  }
  out->append("\r\n");
}

}  // namespace http
