// Process: a program started by a test, with its standard output and error read through a pipe.
//
// The test reads the output line by line until a line it waits for (AwaitLine) and then lets a
// thread drain the rest, so that the program never blocks on a full pipe. Destroying a Process
// that still runs kills it.
//
//   Process p(binary, {"--config", path});
//   std::string port = p.AwaitLine(std::regex("Bolt listening.*port[^0-9]+([0-9]+)"));
//   p.DrainInBackground();
//
// Thread safety: one thread at a time.
#pragma once

#include <sys/types.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace graphd::server::testing {

class Process {
 public:
  Process(const std::string& binary, const std::vector<std::string>& args);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Reads the output until a line matches `pattern`; returns its first group, "" at the end of
  // the output (the program ended).
  std::string AwaitLine(const std::regex& pattern);
  // Reads the output to its end (the program ended).
  void ReadToEnd();
  // Keeps draining the output on a thread.
  void DrainInBackground();
  void Kill(int sig);
  // The exit status as waitpid reports it.
  int Wait();
  // Every line read so far.
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string pending_;
  std::string output_;
  std::thread reader_;
};

}  // namespace graphd::server::testing
