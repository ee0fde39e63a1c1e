/*
 * Serves one regular file as an HTTP response. Each public entry point opens the path, maps an
 * open or fstat failure to 404, 403 or 500, and hands the descriptor and its stat data to
 * ServeContent. ServeContent sets Last-Modified and runs CheckPreconditions, which may answer 304
 * or 412 and decides whether Range still applies. It then picks a content type by extension or by
 * sniffing the first bytes, parses Range into ByteRanges, and sends the whole file, one range, or
 * a multipart/byteranges body. A FileDescriptor in the calling function owns the descriptor and
 * closes it when that function returns.
 */
#include "libs/http/fileserver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "libs/base/hex.h"
#include "libs/base/random.h"
#include "libs/base/strconv.h"
#include "libs/http/sniff.h"
#include "libs/http/status.h"

namespace http {
namespace {

using Seconds = int64_t;  // Unix time in whole seconds

struct ByteRange {
  int64_t start;
  int64_t length;
  // The end is inclusive: start 24 with length 2 in a 26-byte file gives "bytes 24-25/26".
  std::string ContentRange(int64_t size) const {
    return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
           std::to_string(size);
  }
};

// "Mon, 02 Jan 2006 15:04:05 GMT". The same file's time comes again and again: the last one
// formatted on this thread is kept, in plain bytes (a thread that ends runs no destructor).
std::string FormatHTTPTime(Seconds t) {
  // Being thread_local, the cache is separate for each thread, so concurrent handler threads need
  // no lock.
  thread_local Seconds last = -1;
  thread_local char last_text[64];
  thread_local size_t last_size = 0;
  if (t != last) {
    time_t tt = static_cast<time_t>(t);
    struct tm tm;
    gmtime_r(&tt, &tm);
    // strftime returns the number of bytes it wrote, and that count is the length of every copy
    // returned until t changes.
    last_size = strftime(last_text, sizeof last_text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    last = t;
  }
  return std::string(last_text, last_size);
}

// Accepts the three date forms of HTTP/1.1: IMF-fixdate, RFC 850 and asctime.
std::optional<Seconds> ParseHTTPTime(const std::string& text) {
  // The layouts are tried in turn and the first that consumes the whole text wins. For example,
  // "Tuesday, 14-Nov-23 22:13:20 GMT" fails the first layout and matches the second, which reads a
  // two-digit year.
  for (const char* layout :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    // The struct is reset for each layout, so fields filled by a failed attempt do not carry into
    // the next one.
    struct tm tm = {};
    const char* end = strptime(text.c_str(), layout, &tm);
    // Any trailing text makes the layout fail, and timegm reads the parsed fields as UTC.
    if (end != nullptr && *end == '\0') return static_cast<Seconds>(timegm(&tm));
  }
  return std::nullopt;
}

// Strips only spaces and tabs, the whitespace allowed around list items in these headers.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Holds either a list of ranges (an empty list means the whole file is sent) or an error. The
// error points at one of the two constants below, and ServeContent compares it by address.
struct RangeResult {
  std::vector<ByteRange> ranges;
  const char* error = nullptr;  // "invalid range" or "invalid range: failed to overlap"
};

constexpr char kNoOverlap[] = "invalid range: failed to overlap";
// More ranges than this in one request are answered with the whole file.
constexpr size_t kMaxRanges = 64;
constexpr char kInvalidRange[] = "invalid range";

// Parses a Range value against a file of `size` bytes. Parts are separated by commas, and empty
// parts are skipped, so "bytes= 1-1 ," gives one range. A malformed part rejects the whole header.
// A part lying past the end is dropped, and the header is unsatisfiable only when no part remains.
// End positions past the file are clipped.
RangeResult ParseRange(std::string_view s, int64_t size) {
  RangeResult out;
  // With no Range header there are no ranges and no error, so the whole file is sent.
  if (s.empty()) return out;
  if (!s.starts_with("bytes=")) return {{}, kInvalidRange};
  s.remove_prefix(6);
  bool no_overlap = false;
  while (true) {
    size_t comma = s.find(',');
    std::string_view part = TrimSpace(s.substr(0, comma));
    if (!part.empty()) {
      size_t dash = part.find('-');
      if (dash == std::string_view::npos) return {{}, kInvalidRange};
      std::string_view first = TrimSpace(part.substr(0, dash));
      std::string_view last = TrimSpace(part.substr(dash + 1));
      ByteRange r;
      if (first.empty()) {
        // A suffix: the last N bytes.
        if (last.empty() || last[0] == '-') return {{}, kInvalidRange};
        std::optional<int64_t> n = base::ParseInt(last);
        if (!n || *n < 0) return {{}, kInvalidRange};
        if (*n == 0) {  // asks for no bytes at all: cannot be satisfied
          no_overlap = true;
        } else {
          // The start never falls below zero: "-100" on 26 bytes gives start 26 - 26 = 0 and
          // length 26. On an empty file, any suffix yields length 0.
          r.start = size - std::min(*n, size);
          r.length = size - r.start;
          if (r.length == 0) {
            no_overlap = true;
          } else {
            out.ranges.push_back(r);
          }
        }
      } else {
        std::optional<int64_t> start = base::ParseInt(first);
        // A leading plus sign is refused even if the number parser would accept it.
        if (!start || *start < 0 || first[0] == '+') return {{}, kInvalidRange};
        if (*start >= size) {
          no_overlap = true;
        } else {
          r.start = *start;
          if (last.empty()) {
            r.length = size - r.start;
          } else {
            std::optional<int64_t> end = base::ParseInt(last);
            // An end before the start is malformed rather than unsatisfiable, so "5-1" gives
            // "invalid range".
            if (!end || last[0] == '+' || r.start > *end) return {{}, kInvalidRange};
            // The end is clipped to the last byte: "24-100" on 26 bytes gives min(100, 25) - 24 +
            // 1 = 2.
            r.length = std::min(*end, size - 1) - r.start + 1;
          }
          out.ranges.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  // Out-of-range parts matter only when nothing else survived, so "30-40,2-3" on 26 bytes still
  // serves "2-3".
  if (no_overlap && out.ranges.empty()) return {{}, kNoOverlap};
  return out;
}

// The result of one precondition: the header is absent or unusable (kNone), it holds (kTrue), or
// it fails (kFalse).
enum class Cond { kNone, kTrue, kFalse };

// Entity tags are never produced by this server, so If-Match only passes with "*" and
// If-None-Match only matches "*".
bool ListHasStar(const std::string& value) {
  // Items are split at commas and trimmed, so "a, *" counts as a star while "**" does not.
  std::string_view rest(value);
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    if (TrimSpace(rest.substr(0, comma)) == "*") return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

// A present If-Match passes only for "*", since no listed tag can match a file here.
Cond CheckIfMatch(const Request& r) {
  const std::string im = r.header.Get("If-Match");
  if (im.empty()) return Cond::kNone;
  return ListHasStar(im) ? Cond::kTrue : Cond::kFalse;
}

Cond CheckIfUnmodifiedSince(const Request& r, Seconds modtime) {
  const std::string ius = r.header.Get("If-Unmodified-Since");
  // A file without a positive mtime, or a date that cannot be parsed, makes the header count as
  // absent.
  if (ius.empty() || modtime <= 0) return Cond::kNone;
  std::optional<Seconds> t = ParseHTTPTime(ius);
  if (!t) return Cond::kNone;
  // The condition holds when the file is no newer than the given date. A date one second before
  // the file's time fails, which leads to 412.
  return modtime <= *t ? Cond::kTrue : Cond::kFalse;
}

Cond CheckIfNoneMatch(const Request& r) {
  const std::string inm = r.header.Get("If-None-Match");
  if (inm.empty()) return Cond::kNone;
  // The result is inverted: "*" matches any existing file, so the condition fails, while any other
  // list holds.
  return ListHasStar(inm) ? Cond::kFalse : Cond::kTrue;
}

Cond CheckIfModifiedSince(const Request& r, Seconds modtime) {
  // Only GET and HEAD honour If-Modified-Since; for other methods the header is treated as absent.
  if (r.method != "GET" && r.method != "HEAD") return Cond::kNone;
  const std::string ims = r.header.Get("If-Modified-Since");
  if (ims.empty() || modtime <= 0) return Cond::kNone;
  std::optional<Seconds> t = ParseHTTPTime(ims);
  if (!t) return Cond::kNone;
  // kFalse means the file was not modified: a date equal to or later than the file's time leads to
  // 304.
  return modtime <= *t ? Cond::kFalse : Cond::kTrue;
}

Cond CheckIfRange(const Request& r, Seconds modtime) {
  // Keeps the Range only when the date equals the file's time exactly. An entity tag, an
  // unparseable date or an unknown mtime drops the range, so the full file is sent with 200.
  if (r.method != "GET" && r.method != "HEAD") return Cond::kNone;
  const std::string ir = r.header.Get("If-Range");
  if (ir.empty()) return Cond::kNone;
  if (ir[0] == '"' || ir.starts_with("W/")) return Cond::kFalse;  // an entity tag: never ours
  if (modtime <= 0) return Cond::kFalse;
  std::optional<Seconds> t = ParseHTTPTime(ir);
  return t && *t == modtime ? Cond::kTrue : Cond::kFalse;
}

// Removes the headers that describe a body, since a 304 carries none. Last-Modified, set earlier,
// is kept.
void WriteNotModified(ResponseWriter& w) {
  Header& h = w.header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  w.WriteHeader(kStatusNotModified);
}

// Runs the conditional checks; returns true when the reply was written, else fills the range
// header that stays in effect.
bool CheckPreconditions(ResponseWriter& w, const Request& r, Seconds modtime, std::string* range) {
  // If-Unmodified-Since is consulted only when If-Match is absent. If either one fails, the reply
  // is 412 and no later header is checked.
  Cond ch = CheckIfMatch(r);
  if (ch == Cond::kNone) ch = CheckIfUnmodifiedSince(r, modtime);
  if (ch == Cond::kFalse) {
    w.WriteHeader(kStatusPreconditionFailed);
    return true;
  }
  // Likewise, If-Modified-Since counts only when If-None-Match is absent. A present If-None-Match
  // that holds skips the date check entirely.
  switch (CheckIfNoneMatch(r)) {
    case Cond::kFalse:
      if (r.method == "GET" || r.method == "HEAD") {
        WriteNotModified(w);
      } else {
        w.WriteHeader(kStatusPreconditionFailed);
      }
      return true;
    case Cond::kNone:
      if (CheckIfModifiedSince(r, modtime) == Cond::kFalse) {
        WriteNotModified(w);
        return true;
      }
      break;
    case Cond::kTrue:
      break;
  }
  *range = r.header.Get("Range");
  // Dropping the range here means an If-Range mismatch simply produces the full file.
  if (!range->empty() && CheckIfRange(r, modtime) == Cond::kFalse) range->clear();
  return false;
}

// Closes the descriptor when the owning scope ends, on every return path. A negative value from a
// failed open is left alone.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Writes the reply for an open file. Preconditions are checked first, so a 304 or 412 costs no
// read. The range list then decides between 200, 206 with one range, 206 multipart, and 416.
void ServeContent(ResponseWriter& w, Request& r, const std::string& name, Seconds modtime, int fd,
                  int64_t size) {
  Header& h = w.header();
  // Set before the preconditions are checked, so a 304 still carries it.
  if (modtime > 0) h.Set("Last-Modified", FormatHTTPTime(modtime));
  std::string range_header;
  if (CheckPreconditions(w, r, modtime, &range_header)) return;

  // A small file whose type must be sniffed is read whole at once: the type comes from the same
  // bytes that are then sent from memory.
  constexpr int64_t kReadWholeUpTo = 16 * 1024;
  std::string whole;
  // A Content-Type set by the caller is kept and never sniffed.
  std::string ctype = h.Get("Content-Type");
  if (!h.Has("Content-Type")) {
    ctype = TypeByExtension(name);
    if (ctype.empty()) {
      // A file of up to 16 KiB is read whole; for a larger one only the first 512 bytes are read,
      // the amount sniffing looks at. A failed or empty read sniffs zero bytes.
      std::string head(size <= kReadWholeUpTo ? static_cast<size_t>(size) : 512, '\0');
      ssize_t n = pread(fd, head.data(), head.size(), 0);
      head.resize(n > 0 ? static_cast<size_t>(n) : 0);
      ctype = DetectContentType(std::string_view(head).substr(0, 512));
      // The bytes are kept only when the read was complete, so a short read falls back to sending
      // from fd. An empty file also leaves whole empty and is sent through WriteFile.
      if (size <= kReadWholeUpTo && static_cast<int64_t>(head.size()) == size) {
        whole = std::move(head);
      }
    }
    h.Set("Content-Type", ctype);
  }
  // Sends from memory when the file was read whole, otherwise from the descriptor. It returns the
  // write call's own result, and callers stop when that result tests true.
  auto send_part = [&](int64_t offset, int64_t length) {
    if (!whole.empty()) {
      return w.Write(std::string_view(whole).substr(static_cast<size_t>(offset),
                                                    static_cast<size_t>(length)));
    }
    return w.WriteFile(fd, offset, length);
  };

  // An empty range_header, whether none was sent or If-Range dropped it, yields no ranges.
  RangeResult parsed = ParseRange(range_header, size);
  if (parsed.error != nullptr) {
    if (parsed.error == kNoOverlap) h.Set("Content-Range", "bytes */" + std::to_string(size));
    Error(w, parsed.error, kStatusRequestedRangeNotSatisfiable);
    return;
  }
  int64_t total = 0;
  // total is the sum of the requested lengths. For example, "0-,0-" on 26 bytes asks for 52, so
  // all 26 bytes are sent with 200.
  for (const ByteRange& br : parsed.ranges) total += br.length;
  // Overlapping ranges that ask for more than the file, or a great many small ones, get the whole
  // file: a reply is never larger than the file and a bounded set of part heads.
  if (total > size || parsed.ranges.size() > kMaxRanges) parsed.ranges.clear();

  int code = kStatusOK;
  int64_t send_size = size;
  std::string boundary;
  std::vector<std::string> part_heads;
  // A single range is sent bare, with its position given in Content-Range.
  if (parsed.ranges.size() == 1) {
    const ByteRange& br = parsed.ranges.front();
    code = kStatusPartialContent;
    send_size = br.length;
    h.Set("Content-Range", br.ContentRange(size));
  } else if (parsed.ranges.size() > 1) {
    code = kStatusPartialContent;
    // The boundary is 30 random lowercase hex characters. The part heads are built up front so
    // that Content-Length is known before any byte is sent.
    boundary = base::SecureRandomString(30, base::kHexDigitsLower);
    send_size = 0;
    for (size_t i = 0; i < parsed.ranges.size(); ++i) {
      const ByteRange& br = parsed.ranges[i];
      // The first head has no leading CRLF; each later one ends the previous part's data. Every
      // part carries the file's own type, captured in ctype before the header switches to
      // multipart.
      std::string head = (i == 0 ? "--" : "\r\n--") + boundary +
                         "\r\nContent-Range: " + br.ContentRange(size) +
                         "\r\nContent-Type: " + ctype + "\r\n\r\n";
      send_size += static_cast<int64_t>(head.size()) + br.length;
      part_heads.push_back(std::move(head));
    }
    send_size += static_cast<int64_t>(boundary.size()) + 8;  // "\r\n--" boundary "--\r\n"
    h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  h.Set("Accept-Ranges", "bytes");
  // send_size counts unencoded bytes, so no length is sent when the caller has set a
  // Content-Encoding.
  if (h.Get("Content-Encoding").empty()) h.Set("Content-Length", std::to_string(send_size));
  w.WriteHeader(code);
  // HEAD gets the same headers, Content-Length included, but no body.
  if (r.method == "HEAD") return;

  if (parsed.ranges.size() > 1) {
    for (size_t i = 0; i < parsed.ranges.size(); ++i) {
      // The loop stops at the first write whose result tests true, and the closing boundary is
      // then not sent.
      if (w.Write(part_heads[i])) return;
      if (send_part(parsed.ranges[i].start, parsed.ranges[i].length)) return;
    }
    (void)w.Write("\r\n--" + boundary + "--\r\n");
    return;
  }
  // With no ranges, send_size bytes (the file size) are sent from offset 0. With one range, they
  // are that range's length from its start.
  const int64_t offset = parsed.ranges.empty() ? 0 : parsed.ranges.front().start;
  (void)send_part(offset, send_size);
}

}  // namespace

namespace {

// Opens path for reading; a FIFO or device never blocks the caller.
int OpenForReading(const std::string& path) {
  return open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
}

// Sends a relative redirect to "./" and keeps the raw query. For example, "/a/index.html?x=1"
// becomes Location "./?x=1", which a client resolves against "/a/".
bool RedirectIndex(ResponseWriter& w, Request& r) {
  if (!r.url.path.ends_with("/index.html")) return false;
  std::string target = "./";
  if (!r.url.raw_query.empty()) target += "?" + r.url.raw_query;
  w.header().Set("Location", target);
  w.WriteHeader(kStatusMovedPermanently);
  return true;
}

// Answers with the file open as fd (which the caller closes), found at path.
void ServeOpened(ResponseWriter& w, Request& r, const std::string& path, int fd,
                 const struct stat& st) {
  // A directory, which an O_RDONLY open accepts, is answered as not found, as are a FIFO and a
  // device.
  if (!S_ISREG(st.st_mode)) {
    Error(w, "404 page not found", kStatusNotFound);
    return;
  }
  // Only the whole seconds of the mtime are used, the precision of HTTP dates.
  ServeContent(w, r, path, static_cast<Seconds>(st.st_mtim.tv_sec), fd, st.st_size);
}

}  // namespace

void ServeFile(ResponseWriter& w, Request& r, const std::string& path) {
  if (RedirectIndex(w, r)) return;
  ServeFileAtAnyPath(w, r, path);
}

// errno comes from whichever call failed, open or fstat. A missing file or a non-directory inside
// the path (as in "letters.txt/x") gives 404, a permission error gives 403, and anything else
// gives 500.
void ServeFileAtAnyPath(ResponseWriter& w, Request& r, const std::string& path) {
  FileDescriptor fd(OpenForReading(path));
  struct stat st;
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      Error(w, "404 page not found", kStatusNotFound);
    } else if (errno == EACCES || errno == EPERM) {
      Error(w, "403 Forbidden", kStatusForbidden);
    } else {
      Error(w, "500 Internal Server Error", kStatusInternalServerError);
    }
    return;
  }
  ServeOpened(w, r, path, fd.get(), st);
}

bool ServeFileIfExists(ResponseWriter& w, Request& r, const std::string& path) {
  FileDescriptor fd(OpenForReading(path));
  struct stat st;
  // When open fails for another reason, such as permissions, stat tells two cases apart. An
  // existing path that is not a directory goes to ServeFile, which opens it again to answer, for
  // example with 403. A path that cannot be looked up is left to the caller.
  if (fd.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    // Present but not readable (403) or a path that cannot be looked up (false): the path's
    // status tells them apart.
    if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
    ServeFile(w, r, path);
    return true;
  }
  if (fstat(fd.get(), &st) != 0) {
    Error(w, "500 Internal Server Error", kStatusInternalServerError);
    return true;
  }
  // Directories go back to the caller before any redirect is written, so a false return always
  // means nothing was written.
  if (S_ISDIR(st.st_mode)) return false;
  // The redirect is checked only after the file is known to exist.
  if (RedirectIndex(w, r)) return true;
  ServeOpened(w, r, path, fd.get(), st);
  return true;
}

}  // namespace http
