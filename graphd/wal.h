// Log: the durable, append-only transaction log of a data directory ("graphd.log").
//
// Each record is framed as [length: u32][crc32 of payload: u32][payload], little-endian. Append
// writes one record and flushes it to disk (fdatasync) before returning, so a transaction whose
// commit was acknowledged survives a crash. Open reads the log from the start and hands every
// whole record to the replay callback; a torn or corrupt last record (a crash during Append) is
// cut off, so later appends follow the last good record.
//
// Thread safety: Append may be called from any thread; calls are serialised inside.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "libs/base/result.h"

namespace graphd {

class Log {
 public:
  using ReplayFunc = std::function<base::Error(std::string_view payload)>;

  // Opens (creating if needed) the log in `dir`, replaying its records through `replay`. A replay
  // error stops the open.
  static base::Result<std::unique_ptr<Log>> Open(const std::string& dir, const ReplayFunc& replay);
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Appends one record and flushes it to disk.
  base::Error Append(std::string_view payload);

 private:
  Log(int fd, size_t size) : fd_(fd), size_(size) {}

  std::mutex mu_;
  int fd_;
  size_t size_;  // bytes of whole records; guarded by mu_
};

}  // namespace graphd
