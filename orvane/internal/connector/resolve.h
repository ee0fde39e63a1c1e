// Resolver: host-name lookup bounded by the caller's Context. The system's lookup (getaddrinfo)
// cannot be interrupted and may wait without limit on a silent name server, so a host that is
// not a numeric address is looked up on a thread of its own while the caller waits for the answer
// or the end of its Context (deadline or cancellation), whichever comes first. A caller that gives
// up leaves the lookup to finish on its thread, which then frees the answer. At most
// `max_in_flight` lookups of one Resolver run at once; a caller beyond that waits, within its
// Context, for one to finish, so silent name servers tie up a bounded number of threads.
//
// Thread safety: Resolve may run on many threads at once.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "libs/base/context.h"
#include "libs/base/result.h"

namespace orvane::connector {

// One address a host name stands for, ready for socket and connect.
struct ResolvedAddress {
  int family = 0;
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// A blocking lookup of host and port (a number or a service name): the addresses in the
// resolver's order, or the failure ("lookup <host>: <reason>").
using LookupFunc = std::function<base::Result<std::vector<ResolvedAddress>>(
    const std::string& host, const std::string& port)>;

// The system's lookup (getaddrinfo).
base::Result<std::vector<ResolvedAddress>> SystemLookup(const std::string& host,
                                                        const std::string& port);

class Resolver {
 public:
  Resolver(LookupFunc lookup, int max_in_flight);

  // The system's lookup, at most 16 at once: what Dial uses unless given another.
  static const Resolver& Default();

  // A numeric host is answered at once without a lookup. Otherwise the lookup's answer, or the
  // Context's error when it ends first.
  base::Result<std::vector<ResolvedAddress>> Resolve(const base::Context& ctx,
                                                     const std::string& host,
                                                     const std::string& port) const;

 private:
  struct Slots;
  LookupFunc lookup_;
  std::shared_ptr<Slots> slots_;
};

}  // namespace orvane::connector
