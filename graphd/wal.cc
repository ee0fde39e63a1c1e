#include "graphd/wal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/crc.hpp>
#include <cerrno>
#include <cstring>
#include <algorithm>
#include <vector>

#include "graphd/errors.h"

namespace graphd {
namespace {

constexpr size_t kHeader = 8;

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

// Reads exactly n bytes at offset `at`.
base::Error ReadAt(int fd, uint64_t at, char* out, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t r = ::pread(fd, out, n, static_cast<off_t>(at));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return SysError(fmt::format("cannot read {}", path));
    out += r;
    at += static_cast<uint64_t>(r);
    n -= static_cast<size_t>(r);
  }
  return base::Error();
}

base::Error Corrupt(const std::string& path, uint64_t offset, const std::string& what) {
  return StorageError(fmt::format(
      "{}: the record at offset {} is damaged ({}) and records follow it; the log is not "
      "replayed and graphd does not start. Keep a copy of the file, then cut it at that offset "
      "to start from the records before it.",
      path, offset, what));
}

}  // namespace

base::Result<std::unique_ptr<Log>> Log::Open(const std::string& dir, const ReplayFunc& replay,
                                             LogOptions options) {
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
  auto fail = [fd](base::Error err) {
    ::close(fd);
    return err;
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(SysError(fmt::format("cannot read {}", path)));
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  uint64_t pos = 0;
  std::string payload;
  while (size - pos >= kHeader) {
    char header[kHeader];
    if (base::Error err = ReadAt(fd, pos, header, kHeader, path)) return fail(err);
    const uint32_t len = Load32(header);
    const uint32_t crc = Load32(header + 4);
    const uint64_t left = size - pos - kHeader;  // bytes after the header
    if (len == 0) {
      // No record is empty: this is a zero-filled tail, or damage.
      std::string rest(static_cast<size_t>(std::min<uint64_t>(left, options.max_record)), '\0');
      if (left > options.max_record) return fail(Corrupt(path, pos, "an empty record"));
      if (base::Error err = ReadAt(fd, pos + kHeader, rest.data(), rest.size(), path)) {
        return fail(err);
      }
      if (crc != 0 || rest.find_first_not_of('\0') != std::string::npos) {
        return fail(Corrupt(path, pos, "an empty record"));
      }
      break;
    }
    if (len > options.max_record) {
      return fail(Corrupt(path, pos, fmt::format("a length of {} bytes", len)));
    }
    if (len > left) break;  // the last record was not written whole
    payload.resize(len);
    if (base::Error err = ReadAt(fd, pos + kHeader, payload.data(), len, path)) return fail(err);
    if (Crc(payload) != crc) {
      if (len == left) break;  // the last record, torn
      return fail(Corrupt(path, pos, "its checksum does not match"));
    }
    if (base::Error err = replay(payload)) return fail(err);
    pos += kHeader + len;
  }
  if (pos < size && ::ftruncate(fd, static_cast<off_t>(pos)) != 0) {
    return fail(SysError(fmt::format("cannot cut the torn end of {}", path)));
  }
  if (::lseek(fd, static_cast<off_t>(pos), SEEK_SET) < 0 || ::fdatasync(fd) != 0) {
    return fail(SysError(fmt::format("cannot prepare {}", path)));
  }
  // Make the file's directory entry durable too.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return std::unique_ptr<Log>(new Log(fd, pos, options));
}

Log::~Log() { ::close(fd_); }

base::Result<uint64_t> Log::Write(std::string_view payload) {
  if (payload.size() > options_.max_record) {
    return TransactionTooLarge(fmt::format(
        "The transaction's changes take {} bytes, more than the {} bytes one commit may log.",
        payload.size(), options_.max_record));
  }
  std::string frame(kHeader, '\0');
  uint32_t len = static_cast<uint32_t>(payload.size());
  uint32_t crc = Crc(payload);
  std::memcpy(frame.data(), &len, 4);
  std::memcpy(frame.data() + 4, &crc, 4);
  frame.append(payload);
  std::lock_guard<std::mutex> lock(mu_);
  if (broken_) return broken_;
  if (base::Error err = WriteAll(fd_, frame.data(), frame.size())) {
    // Cut a partly written frame so that later records follow the last good one.
    if (::ftruncate(fd_, static_cast<off_t>(written_)) == 0) {
      ::lseek(fd_, static_cast<off_t>(written_), SEEK_SET);
    }
    return err;
  }
  written_ += frame.size();
  return written_;
}

base::Error Log::Sync(uint64_t offset) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (synced_ >= offset) return base::Error();
    if (broken_) return broken_;
    if (syncing_) {
      synced_cv_.wait(lock);
      continue;
    }
    // This caller flushes for everyone: all that is written now becomes durable together.
    syncing_ = true;
    const uint64_t target = written_;
    lock.unlock();
    const bool ok = (options_.flush ? options_.flush(fd_) : ::fdatasync(fd_)) == 0;
    base::Error err = ok ? base::Error() : SysError("flush of the transaction log failed");
    lock.lock();
    syncing_ = false;
    if (ok) {
      synced_ = target;
    } else {
      broken_ = err;
    }
    synced_cv_.notify_all();
  }
}

base::Error Log::Append(std::string_view payload) {
  KIV_ASSIGN_OR_RETURN(uint64_t offset, Write(payload));
  return Sync(offset);
}

}  // namespace graphd
