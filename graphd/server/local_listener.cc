/*
 * Opens a unix stream socket listening at a path, replacing a stale socket file there and refusing
 * any other kind of file.
 */
#include "graphd/server/local_listener.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "libs/base/format.h"

namespace graphd::server {

base::Result<int> ListenLocal(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL, which the zeroed addr supplies after the copy.
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return base::Errorf("listen unix %s: the path must have 1 to %d bytes", path,
                        sizeof addr.sun_path - 1);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  struct stat st {};
  // lstat does not follow a symbolic link, so a link at the path counts as not a socket and is
  // left alone.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return base::Errorf("listen unix %s: a file that is not a socket is in the way", path);
    }
    ::unlink(path.c_str());
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Errorf("listen unix %s: %s", path, std::strerror(errno));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0 ||
      ::listen(fd, 128) < 0) {
    // errno is saved first because close may overwrite it.
    const int error = errno;
    ::close(fd);
    return base::Errorf("listen unix %s: %s", path, std::strerror(error));
  }
  return fd;
}

}  // namespace graphd::server
