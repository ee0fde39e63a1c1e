/*
 * Starts a program with fork and execv, with its standard output and error both sent into one pipe
 * whose read end the parent keeps in fd_. AwaitLine splits what it reads into lines and appends
 * each whole line to output_, while pending_ holds a partial line. DrainInBackground hands the
 * same descriptor to a thread that discards the rest. The destructor kills and reaps a running
 * child, then joins that thread and closes the descriptor.
 */
#include "graphd/server/testing/process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace graphd::server::testing {

Process::Process(const std::string& binary, const std::vector<std::string>& args) {
  int out[2];
  if (::pipe(out) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::close(out[0]);
    ::close(out[1]);
    std::vector<char*> argv = {const_cast<char*>(binary.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // The parent closed its write end just above, so once the child exits, read returns 0 instead of
  // blocking.
  fd_ = out[0];
}

Process::~Process() {
  if (pid_ > 0) {
    // Killing first ends the child's writes, so the drain thread's read reaches end of file and
    // the join below can return.
    Kill(SIGKILL);
    Wait();
  }
  if (reader_.joinable()) reader_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::string Process::AwaitLine(const std::regex& pattern) {
  std::smatch m;
  for (;;) {
    size_t nl;
    while ((nl = pending_.find('\n')) != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      output_ += line + "\n";
      if (std::regex_search(line, m, pattern)) return m[1].str();
    }
    if (fd_ < 0) return "";
    char buf[4096];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) return "";
    pending_.append(buf, static_cast<size_t>(n));
  }
}

void Process::ReadToEnd() {
  static const std::regex kNever("$.^");
  AwaitLine(kNever);
}

void Process::DrainInBackground() {
  reader_ = std::thread([fd = fd_] {
    char buf[4096];
    while (fd >= 0 && ::read(fd, buf, sizeof buf) > 0) {
    }
  });
}

void Process::Kill(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

int Process::Wait() {
  int status = 0;
  if (pid_ > 0) ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return status;
}

}  // namespace graphd::server::testing
