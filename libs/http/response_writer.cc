/*
 * Holds the error values that writers return, each built once on first call as a function-local
 * static and returned by reference. The default Hijack answers ErrNotSupported. The default
 * WriteFile reads the file in pieces with pread and hands each piece to the virtual Write, so a
 * subclass's own checks on Write apply to file bodies too.
 */
#include "libs/http/response_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace http {

const base::Error& ErrNotSupported() {
  static const base::Error err = base::New("http: Hijack is not supported");
  return err;
}

const base::Error& ErrBodyNotAllowed() {
  static const base::Error err =
      base::New("http: request method or response status code does not allow body");
  return err;
}

const base::Error& ErrHijacked() {
  static const base::Error err = base::New("http: connection has been hijacked");
  return err;
}

base::Result<std::unique_ptr<Conn>> ResponseWriter::Hijack() { return ErrNotSupported(); }

const base::Error& ErrFileShrank() {
  static const base::Error err = base::New("file shrank while being served");
  return err;
}

// The buffer is per thread and below the allocator's mmap threshold, so serving costs no page
// faults and no allocation per chunk.
base::Error ResponseWriter::WriteFile(int fd, int64_t offset, int64_t length) {
  thread_local char buffer[64 * 1024];
  while (length > 0) {
    // Pieces are at most the buffer's size: a length of 100000 is read as 65536 bytes, then 34464.
    const size_t want = static_cast<size_t>(std::min<int64_t>(length, sizeof buffer));
    ssize_t n = pread(fd, buffer, want, offset);
    if (n < 0 && errno == EINTR) continue;
    // A zero read means the file ended before `length` bytes were read; a read error other than
    // EINTR gives the same error.
    if (n <= 0) return ErrFileShrank();
    KIV_RETURN_IF_ERROR(Write(std::string_view(buffer, static_cast<size_t>(n))));
    offset += n;
    length -= n;
  }
  return {};
}

}  // namespace http
