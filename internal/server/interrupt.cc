/*
 * Turns SIGINT into a call on an ordinary thread through a self-pipe. The constructor creates the
 * pipe, installs OnSignal and starts a thread that blocks reading one byte. That thread then runs
 * the callback and marks the shared State done. Wait and the destructor read that flag under its
 * mutex. The shared_ptr lets a detached thread still use State after the task is gone.
 */
#include "internal/server/interrupt.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace kiv::server {
namespace {

int pipe_read = -1;
int pipe_write = -1;

// Only write is called here, which keeps the handler async-signal-safe. errno is restored for the
// code that the signal interrupted.
void OnSignal(int) {
  int saved = errno;
  char byte = 1;
  // Non-blocking: once the pipe is full, further interrupts are dropped, which is what they are
  // worth anyway.
  ssize_t n = write(pipe_write, &byte, 1);
  (void)n;
  errno = saved;
}

}  // namespace

InterruptTask::InterruptTask(std::function<void()> on_interrupt)
    : state_(std::make_shared<State>()) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    std::perror("fatal: interrupt pipe");
    std::abort();
  }
  pipe_read = fds[0];
  pipe_write = fds[1];
  fcntl(pipe_write, F_SETFL, fcntl(pipe_write, F_GETFL) | O_NONBLOCK);
  struct sigaction sa = {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);

  thread_ = std::thread([state = state_, fd = pipe_read, f = std::move(on_interrupt)] {
    char byte;
    // Only reads interrupted by a signal are retried. Any other result, including an error or end
    // of file, goes on to the callback.
    while (read(fd, &byte, 1) < 0 && errno == EINTR) {
    }
    f();
    std::lock_guard lock(state->mu);
    state->done = true;
    state->cv.notify_all();
  });
}

InterruptTask::~InterruptTask() {
  bool done;
  {
    std::lock_guard lock(state_->mu);
    done = state_->done;
  }
  if (done) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

void InterruptTask::Wait() {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [this] { return state_->done; });
}

}  // namespace kiv::server
