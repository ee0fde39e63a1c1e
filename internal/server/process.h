// Process-wide settings the server makes before it serves.
//
// Thread safety: call from the main thread during start-up.
#pragma once

namespace kiv::server {

// Makes writes to a closed socket or pipe fail with EPIPE instead of ending the process.
void IgnoreSIGPIPE();

// Raises the soft limit of open files to the hard limit, so that the number of connections is
// bounded by what the system allows rather than by the small default soft limit.
void RaiseOpenFileLimit();

}  // namespace kiv::server
