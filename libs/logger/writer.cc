/*
 * Serialises writes to standard output through one process-wide lock and provides a shared Writer
 * that sends lines there. WriteAllFd loops until every byte is out, WriteStdout runs it under
 * StdoutMutex, and StdoutWriter's writer forwards to WriteStdout.
 */
#include "libs/logger/writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace logger {
namespace {

class StdoutWriterImpl final : public Writer {
 public:
  base::Error Write(std::string_view bytes) override { return WriteStdout(bytes); }
};

}  // namespace

std::mutex& StdoutMutex() {
  static std::mutex* mu = new std::mutex;  // never destroyed: loggers may run during exit
  return *mu;
}

base::Error WriteAllFd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // A short write advances past the bytes already written and loops, and EINTR retries; any
    // other error stops with errno's text and leaves the rest unwritten.
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::New(std::string("write: ") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return base::Error();
}

base::Error WriteStdout(std::string_view bytes) {
  std::lock_guard<std::mutex> lock(StdoutMutex());
  return WriteAllFd(STDOUT_FILENO, bytes);
}

std::shared_ptr<Writer> StdoutWriter() {
  // It is allocated once and never freed, like the mutex, so every call returns the same writer
  // even during exit.
  static const std::shared_ptr<Writer>* writer =
      new std::shared_ptr<Writer>(std::make_shared<StdoutWriterImpl>());
  return *writer;
}

}  // namespace logger
