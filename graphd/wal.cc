#include "graphd/wal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/crc.hpp>
#include <cerrno>
#include <cstring>
#include <vector>

#include "graphd/errors.h"

namespace graphd {
namespace {

constexpr size_t kHeader = 8;
constexpr uint32_t kMaxRecord = 1u << 30;

uint32_t Crc(std::string_view data) {
  boost::crc_32_type crc;
  crc.process_bytes(data.data(), data.size());
  return crc.checksum();
}

uint32_t Load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

base::Error SysError(const std::string& what) {
  return StorageError(fmt::format("{}: {}", what, std::strerror(errno)));
}

base::Error WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return SysError("write of the transaction log failed");
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return base::Error();
}

}  // namespace

base::Result<std::unique_ptr<Log>> Log::Open(const std::string& dir, const ReplayFunc& replay) {
  // Create the directory and any missing parents, owner-only.
  for (size_t slash = dir.find('/', 1); ; slash = dir.find('/', slash + 1)) {
    const std::string part = dir.substr(0, slash);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      return SysError(fmt::format("cannot create data directory {}", dir));
    }
    if (slash == std::string::npos) break;
  }
  std::string path = dir + "/graphd.log";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return SysError(fmt::format("cannot open {}", path));
  std::string data;
  char buf[1 << 16];
  while (true) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      base::Error err = SysError(fmt::format("cannot read {}", path));
      ::close(fd);
      return err;
    }
    if (r == 0) break;
    data.append(buf, static_cast<size_t>(r));
  }
  size_t pos = 0;
  while (data.size() - pos >= kHeader) {
    uint32_t len = Load32(data.data() + pos);
    uint32_t crc = Load32(data.data() + pos + 4);
    if (len > kMaxRecord || data.size() - pos - kHeader < len) break;
    std::string_view payload(data.data() + pos + kHeader, len);
    if (Crc(payload) != crc) break;
    if (base::Error err = replay(payload)) {
      ::close(fd);
      return err;
    }
    pos += kHeader + len;
  }
  if (pos < data.size() && ::ftruncate(fd, static_cast<off_t>(pos)) != 0) {
    base::Error err = SysError(fmt::format("cannot cut the torn end of {}", path));
    ::close(fd);
    return err;
  }
  if (::lseek(fd, static_cast<off_t>(pos), SEEK_SET) < 0 || ::fdatasync(fd) != 0) {
    base::Error err = SysError(fmt::format("cannot prepare {}", path));
    ::close(fd);
    return err;
  }
  // Make the file's directory entry durable too.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return std::unique_ptr<Log>(new Log(fd, pos));
}

Log::~Log() { ::close(fd_); }

base::Error Log::Append(std::string_view payload) {
  std::string frame(kHeader, '\0');
  uint32_t len = static_cast<uint32_t>(payload.size());
  uint32_t crc = Crc(payload);
  std::memcpy(frame.data(), &len, 4);
  std::memcpy(frame.data() + 4, &crc, 4);
  frame.append(payload);
  std::lock_guard<std::mutex> lock(mu_);
  base::Error err = WriteAll(fd_, frame.data(), frame.size());
  if (!err && ::fdatasync(fd_) != 0) err = SysError("flush of the transaction log failed");
  if (err) {
    // Cut a partly written frame so that later records follow the last good one.
    if (::ftruncate(fd_, static_cast<off_t>(size_)) == 0)
      ::lseek(fd_, static_cast<off_t>(size_), SEEK_SET);
    return err;
  }
  size_ += frame.size();
  return base::Error();
}

}  // namespace graphd
