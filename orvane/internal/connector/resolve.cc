/*
 * Resolves host names with getaddrinfo without letting a silent name server hold the caller past
 * its Context. Resolve first tries a numeric-only lookup; otherwise it takes a slot from the
 * shared Slots counter, starts a detached thread that runs the lookup function and publishes into
 * a shared Answer, and waits on that Answer. The thread gives its slot back after publishing.
 * Slots and Answer are held by shared_ptr, so a thread whose caller has gone still has both.
 */
#include "orvane/internal/connector/resolve.h"

#include <netdb.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "libs/base/format.h"

namespace orvane::connector {

namespace {

base::Result<std::vector<ResolvedAddress>> Lookup(const std::string& host,
                                                  const std::string& port, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) return base::Errorf("lookup %s: %s", host, gai_strerror(rc));
  std::vector<ResolvedAddress> out;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    // Entries longer than sockaddr_storage are skipped, so the memcpy below stays within a.addr.
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    ResolvedAddress a;
    a.family = ai->ai_family;
    std::memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
    a.len = ai->ai_addrlen;
    out.push_back(a);
  }
  ::freeaddrinfo(found);
  return out;
}

// One lookup's answer, shared by its thread and the caller waiting for it.
struct Answer {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // Starts as an error, so a result read before the thread writes it never looks like success.
  base::Result<std::vector<ResolvedAddress>> result = base::New("lookup did not finish");
};

// Waits on cv under mu until ready() (called under mu, once per check) is true or the Context
// ends; true when ready.
template <typename Ready>
bool WaitFor(const base::Context& ctx, std::mutex& mu, std::condition_variable& cv, Ready ready) {
  // Registered before the lock is taken: on a finished Context the callback runs at once.
  base::StopFunc stop = ctx.AfterFunc([&mu, &cv] {
    // Notifying under mu means the wake-up cannot fall between a waiter's ctx.Err() check and its
    // cv.wait.
    std::lock_guard lock(mu);
    cv.notify_all();
  });
  bool ok = false;
  {
    std::unique_lock lock(mu);
    while (!(ok = ready()) && !ctx.Err()) cv.wait(lock);
  }
  // Ends the Context registration once waiting is over, whatever the outcome.
  stop();
  return ok;
}

}  // namespace

struct Resolver::Slots {
  std::mutex mu;
  std::condition_variable cv;
  int in_flight = 0;
  int max = 1;
};

base::Result<std::vector<ResolvedAddress>> SystemLookup(const std::string& host,
                                                        const std::string& port) {
  return Lookup(host, port, 0);
}

Resolver::Resolver(LookupFunc lookup, int max_in_flight)
    : lookup_(std::move(lookup)), slots_(std::make_shared<Slots>()) {
  // A max_in_flight below 1 becomes 1; for example, 0 would otherwise let no lookup ever start.
  slots_->max = max_in_flight < 1 ? 1 : max_in_flight;
}

const Resolver& Resolver::Default() {
  static const Resolver* resolver = new Resolver(SystemLookup, 16);  // outlives every caller
  return *resolver;
}

base::Result<std::vector<ResolvedAddress>> Resolver::Resolve(const base::Context& ctx,
                                                             const std::string& host,
                                                             const std::string& port) const {
  // An ended Context fails at once, before even the numeric lookup.
  if (base::Error err = ctx.Err()) return err;
  // A numeric host and port need no name server and never block.
  if (auto numeric = Lookup(host, port, AI_NUMERICHOST | AI_NUMERICSERV); numeric.ok()) {
    return numeric;
  }
  // A local copy, so the release lambda keeps Slots alive even if the Resolver is destroyed while
  // a lookup runs.
  std::shared_ptr<Slots> slots = slots_;
  // The predicate runs under mu and takes a slot only while fewer than max are in flight; with max
  // 16 and 16 running, it waits for a release.
  if (!WaitFor(ctx, slots->mu, slots->cv, [&] {
        if (slots->in_flight >= slots->max) return false;
        ++slots->in_flight;
        return true;
      })) {
    // No slot was taken on this path, so there is nothing to release.
    return ctx.Err();
  }
  auto answer = std::make_shared<Answer>();
  auto release = [slots] {
    {
      std::lock_guard lock(slots->mu);
      --slots->in_flight;
    }
    slots->cv.notify_all();
  };
  try {
    // Everything the thread needs is captured by value, so after detach it depends on nothing
    // owned by the caller or the Resolver; it publishes the answer before giving up the slot.
    std::thread([answer, release, lookup = lookup_, host, port] {
      base::Result<std::vector<ResolvedAddress>> result = lookup(host, port);
      {
        std::lock_guard lock(answer->mu);
        answer->result = std::move(result);
        answer->done = true;
      }
      answer->cv.notify_all();
      release();
    }).detach();
  } catch (const std::system_error& e) {
    // Thread creation failed, so the slot taken above is returned here instead.
    release();
    return base::Errorf("lookup %s: %s", host, e.what());
  }
  // When the Context ends first, the thread still finishes later and frees the Answer through its
  // shared_ptr.
  if (!WaitFor(ctx, answer->mu, answer->cv, [&] { return answer->done; })) return ctx.Err();
  std::lock_guard lock(answer->mu);
  // Read under mu, since the thread may have written the answer only just before.
  return std::move(answer->result);
}

}  // namespace orvane::connector
