#include "graphd/wal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "graphd/errors.h"

namespace graphd {
namespace {

constexpr size_t kHeader = 8;
// The file is kept this much longer than its records, zero-filled, so that a commit overwrites
// bytes already on disk: its flush then writes the data alone, not the file's size and blocks.
constexpr uint64_t kPreallocate = uint64_t{1} << 20;

// The CRC-32 of zip (reflected polynomial 0xEDB88320, all ones in and out), eight bytes a step
// with eight tables: every commit checksums its whole record while its writer holds the lock.
using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

constexpr CrcTables MakeCrcTables() {
  CrcTables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[0][i] = c;
  }
  for (uint32_t i = 0; i < 256; ++i) {
    for (size_t s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  }
  return t;
}

constexpr CrcTables kCrcTables = MakeCrcTables();

uint32_t Crc(std::string_view data) {
  const CrcTables& t = kCrcTables;
  const char* p = data.data();
  size_t n = data.size();
  uint32_t c = 0xFFFFFFFFu;
  for (; n >= 8; p += 8, n -= 8) {
    uint32_t lo, hi;  // the log is little-endian, as its lengths are
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 4);
    lo ^= c;
    c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
        t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
  }
  for (; n > 0; ++p, --n) c = t[0][(c ^ static_cast<unsigned char>(*p)) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

uint32_t Load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Fills in the checksum of every framed record of `batch`. A flush does it for the records it
// writes, so that a commit does not while its writer holds the database's lock.
void Checksum(std::string& batch) {
  for (size_t at = 0; at + kHeader <= batch.size();) {
    const uint32_t len = Load32(batch.data() + at);
    const uint32_t crc = Crc(std::string_view(batch).substr(at + kHeader, len));
    std::memcpy(batch.data() + at + 4, &crc, 4);
    at += kHeader + len;
  }
}

base::Error SysError(const std::string& what) {
  return StorageError(fmt::format("{}: {}", what, std::strerror(errno)));
}

base::Error WriteAt(int fd, uint64_t at, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, data, n, static_cast<off_t>(at));
    if (w < 0) {
      if (errno == EINTR) continue;
      return SysError("write of the transaction log failed");
    }
    data += w;
    at += static_cast<uint64_t>(w);
    n -= static_cast<size_t>(w);
  }
  return base::Error();
}

// Writes zeros over [from, to).
base::Error ZeroFill(int fd, uint64_t from, uint64_t to) {
  static const std::vector<char> zeros(size_t{64} << 10, '\0');
  while (from < to) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(to - from, zeros.size()));
    KIV_RETURN_IF_ERROR(WriteAt(fd, from, zeros.data(), n));
    from += n;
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

// The offset just past the last byte of the file that is not zero.
base::Result<uint64_t> DataEnd(int fd, uint64_t size, const std::string& path) {
  std::vector<char> block(size_t{64} << 10);
  uint64_t end = size;
  while (end > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(end, block.size()));
    KIV_RETURN_IF_ERROR(ReadAt(fd, end - n, block.data(), n, path));
    for (size_t i = n; i > 0; --i) {
      if (block[i - 1] != '\0') return end - n + i;
    }
    end -= n;
  }
  return uint64_t{0};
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
  // Records are followed by zeros (the preallocated space). Only what lies at the end of the
  // written bytes can be torn by a crash: damage there is cut, damage before it stops the open.
  base::Result<uint64_t> data_end = DataEnd(fd, size, path);
  if (!data_end.ok()) return fail(data_end.error());
  const uint64_t end = *data_end;
  uint64_t pos = 0;
  std::string payload;
  while (pos < end) {
    if (size - pos < kHeader) break;  // a header cut short at the end of the file
    char header[kHeader];
    if (base::Error err = ReadAt(fd, pos, header, kHeader, path)) return fail(err);
    const uint32_t len = Load32(header);
    const uint32_t crc = Load32(header + 4);
    // A damaged record is the torn end when no written byte follows its frame.
    const bool plausible = len > 0 && len <= options.max_record;
    const bool last = pos + kHeader + (plausible ? len : 0) >= end;
    if (!plausible) {
      if (last) break;
      return fail(Corrupt(path, pos,
                          len == 0 ? "an empty record" : fmt::format("a length of {} bytes", len)));
    }
    if (len > size - pos - kHeader) break;  // the last record was not written whole
    payload.resize(len);
    if (base::Error err = ReadAt(fd, pos + kHeader, payload.data(), len, path)) return fail(err);
    if (Crc(payload) != crc) {
      if (last) break;
      return fail(Corrupt(path, pos, "its checksum does not match"));
    }
    if (base::Error err = replay(payload)) return fail(err);
    pos += kHeader + len;
  }
  // Whatever follows the last whole record becomes zeros, and the space ahead is preallocated.
  const uint64_t allocated = std::max(size, pos + kPreallocate);
  if (base::Error err = ZeroFill(fd, pos, end)) return fail(err);
  if (base::Error err = ZeroFill(fd, size, allocated)) return fail(err);
  if (::fdatasync(fd) != 0) return fail(SysError(fmt::format("cannot prepare {}", path)));
  // Make the file's directory entry durable too.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return std::unique_ptr<Log>(new Log(fd, pos, allocated, options));
}

Log::~Log() { ::close(fd_); }

base::Result<uint64_t> Log::Write(std::string_view payload) {
  if (payload.size() > options_.max_record) {
    return TransactionTooLarge(fmt::format(
        "The transaction's changes take {} bytes, more than the {} bytes one commit may log.",
        payload.size(), options_.max_record));
  }
  // The checksum is left for the flush that writes the record (Checksum).
  char header[kHeader] = {};
  const uint32_t len = static_cast<uint32_t>(payload.size());
  std::memcpy(header, &len, 4);
  std::lock_guard<std::mutex> lock(mu_);
  if (broken_) return broken_;
  const uint64_t end = written_ + kHeader + payload.size();
  if (end > allocated_) {
    // More zeros ahead, beyond anything a flush in progress writes; the next flush makes them
    // durable with the records written into them.
    const uint64_t allocated = (end / kPreallocate + 1) * kPreallocate;
    if (base::Error err = ZeroFill(fd_, allocated_, allocated)) {
      if (::ftruncate(fd_, static_cast<off_t>(allocated_)) != 0) broken_ = err;
      return err;
    }
    allocated_ = allocated;
  }
  pending_.append(header, kHeader);
  pending_.append(payload);
  written_ = end;
  return written_;
}

base::Error Log::Sync(uint64_t offset) {
  if (synced_.load(std::memory_order_acquire) >= offset) return base::Error();
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (synced_.load(std::memory_order_relaxed) >= offset) return base::Error();
    if (broken_) return broken_;
    if (syncing_) {
      synced_cv_.wait(lock);
      continue;
    }
    // This caller writes and flushes for everyone: all that is logged now becomes durable
    // together. It starts where the last flush ended, which no one writes to meanwhile.
    syncing_ = true;
    std::string batch = std::move(pending_);
    pending_.clear();
    const uint64_t target = written_;
    lock.unlock();
    Checksum(batch);
    base::Error err = WriteAt(fd_, target - batch.size(), batch.data(), batch.size());
    if (!err && (options_.flush ? options_.flush(fd_) : ::fdatasync(fd_)) != 0) {
      err = SysError("flush of the transaction log failed");
    }
    lock.lock();
    syncing_ = false;
    if (err) {
      broken_ = err;
    } else {
      synced_.store(target, std::memory_order_release);  // at least `offset`: it was logged
    }
    // The waiters are woken once mu_ is free, so that they do not wake only to wait for it.
    lock.unlock();
    synced_cv_.notify_all();
    return err;
  }
}

base::Error Log::Append(std::string_view payload) {
  KIV_ASSIGN_OR_RETURN(uint64_t offset, Write(payload));
  return Sync(offset);
}

}  // namespace graphd
