// Writers: where handlers put their finished lines, and the process's standard output.
//
// Standard output is shared by the process logger, the HTTP access log and the start-up banner.
// StdoutMutex() is the one lock that guards it; WriteStdout takes it for one whole chunk, so
// chunks written by different parts of the process never interleave. Code that must write
// several chunks as a unit (none should need to) holds StdoutMutex() and calls WriteAllFd.
//
// Thread safety: StdoutWriter() and WriteStdout may be used from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "libs/base/error.h"

namespace logger {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `bytes` or fails. Handlers call it with one whole line at a time.
  virtual base::Error Write(std::string_view bytes) = 0;
};

// The lock of standard output.
std::mutex& StdoutMutex();
// Writes `bytes` to standard output under StdoutMutex().
base::Error WriteStdout(std::string_view bytes);
// Writes all of `bytes` to the descriptor, retrying short writes and EINTR; takes no lock.
base::Error WriteAllFd(int fd, std::string_view bytes);
// A writer for standard output that goes through WriteStdout.
std::shared_ptr<Writer> StdoutWriter();

}  // namespace logger
