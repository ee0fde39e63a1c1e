// Log: the durable, append-only transaction log of a data directory ("graphd.log").
//
// Each record is framed as [length: u32][crc32 of payload: u32][payload], little-endian; a
// payload is never empty and at most `max_record` bytes, and Write refuses a larger one with a
// ClientError before anything is logged. Write appends a record to the log (in memory, not yet
// durable) and gives its end offset; Sync(offset) returns once everything up to it is on disk.
// Commits that wait in Sync at the same time share one flush (group commit): one waiter, the
// leader, takes every record appended so far, writes them to the file in one call and flushes
// it, while the others wait for it; the leader also checksums the records it writes. Write itself
// makes no system call (except to extend the preallocated space, below) and computes no
// checksum, so a caller may hold a lock others wait for while it writes: it is never held up by a
// flush in progress. Records reach the file in the order Write logged them.
// The records in memory are those of commits still waiting for their flush, each within
// `max_record`, so they take no more than those commits' own changes do.
// A failed write or flush breaks the log: every later Write and Sync fails, since what the file
// holds is no longer known; so every commit of the group whose flush failed fails, and so does
// every later one.
//
// The file is kept longer than its records and zero-filled ahead of them (preallocated a MiB at
// a time), so that a commit overwrites blocks the file already has and its fdatasync writes the
// record alone, not also the file's size and block map.
//
// Open reads the log from the start and hands every whole record to the replay callback. Only
// the end of the written bytes can be torn by a crash during a flush: a last record that is
// incomplete, or damaged with nothing but zeros after it, is cut off (made zeros again). Damage
// anywhere else (a bad checksum or an impossible length with written bytes after it) stops Open
// with an error naming the file and the offset, and the file is left as it is.
//
// Thread safety: Write, Sync and Append may be called from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "libs/base/result.h"

namespace graphd {

struct LogOptions {
  size_t max_record = size_t{256} << 20;
  // Makes the file durable as fdatasync does (0, or -1 with errno set); empty: fdatasync. Tests
  // put a failing one here.
  std::function<int(int fd)> flush = nullptr;
};

class Log {
 public:
  using ReplayFunc = std::function<base::Error(std::string_view payload)>;

  // Opens (creating if needed) the log in `dir`, replaying its records through `replay`. A replay
  // error stops the open.
  static base::Result<std::unique_ptr<Log>> Open(const std::string& dir, const ReplayFunc& replay,
                                                 LogOptions options = {});
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Appends one record to the log; returns the offset Sync must reach for it to be durable.
  base::Result<uint64_t> Write(std::string_view payload);
  // Waits until the file is durable up to `offset`, flushing it if no one else is.
  base::Error Sync(uint64_t offset);
  // Write, then Sync.
  base::Error Append(std::string_view payload);

 private:
  Log(int fd, uint64_t size, uint64_t allocated, LogOptions options)
      : fd_(fd), options_(options), written_(size), synced_(size), allocated_(allocated) {}

  const int fd_;
  const LogOptions options_;
  std::mutex mu_;
  std::condition_variable synced_cv_;
  // Framed records appended after the last flush began, not yet in the file; they end at
  // written_. The leader of the next flush takes them all.
  std::string pending_;
  uint64_t written_;       // end of the records logged: in the file, then in pending_
  // Bytes known to be on disk: written under mu_, read without it by a Sync that has nothing
  // to wait for (every read statement asks).
  std::atomic<uint64_t> synced_;
  uint64_t allocated_;     // the file's size: records, then zeros
  bool syncing_ = false;   // a leader is writing and flushing, without mu_
  base::Error broken_;     // set by a failed write or flush
};

}  // namespace graphd
