/*
 * Sets two process-wide defaults: SIGPIPE is ignored, and the open-file soft limit is raised to
 * the hard limit.
 */
#include "internal/server/process.h"

#include <signal.h>
#include <sys/resource.h>

namespace kiv::server {

void IgnoreSIGPIPE() { signal(SIGPIPE, SIG_IGN); }

void RaiseOpenFileLimit() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace kiv::server
