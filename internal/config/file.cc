/*
 * Reads files and stats paths, reporting each failure as a FileError that keeps the operation, the
 * path and the errno.
 */
#include "internal/config/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace kiv::config {

std::string FileError::Message() const {
  std::string text = std::strerror(errno_);
  // strerror texts start with a capital letter, and lowering it gives the form "no such file or
  // directory".
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return op_ + " " + path_ + ": " + text;
}

int FileErrno(const base::Error& err) {
  auto file = base::As<FileError>(err);
  return file ? file->err() : 0;
}

base::Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Make<FileError>("open", path, errno);
  std::string data;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is retried.
      if (errno == EINTR) continue;
      // errno is saved before close, because close may overwrite it.
      int err = errno;
      ::close(fd);
      return base::Make<FileError>("read", path, err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

base::Result<struct stat> StatPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Make<FileError>("stat", path, errno);
  return st;
}

}  // namespace kiv::config
