/*
 * Fills buffers from getrandom and builds uniform integers and strings on top of it; the Try form
 * returns a failing source as an Error, and every other function aborts on it.
 */
#include "libs/base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libs/base/format.h"

namespace base {

Error TrySecureRandomBytes(void* out, size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  // getrandom may return fewer bytes than asked, so the loop advances by what it got; EINTR is
  // retried.
  while (n > 0) {
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Errorf("secure random read failed: %s", std::strerror(errno));
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return Error();
}

void SecureRandomBytes(void* out, size_t n) {
  if (Error err = TrySecureRandomBytes(out, n)) {
    std::fprintf(stderr, "fatal: %s\n", err.Message().c_str());
    std::abort();
  }
}

uint64_t SecureRandomUint64() {
  uint64_t v;
  SecureRandomBytes(&v, sizeof v);
  return v;
}

uint64_t SecureRandomBelow(uint64_t n) {
  if (n == 0) {
    std::fprintf(stderr, "fatal: SecureRandomBelow(0)\n");
    std::abort();
  }
  // Rejection sampling keeps the choice uniform.
  const uint64_t limit = UINT64_MAX - (UINT64_MAX % n);
  for (;;) {
    uint64_t v = SecureRandomUint64();
    if (v < limit) return v % n;
  }
}

// An empty alphabet aborts through SecureRandomBelow(0) unless n is 0.
std::string SecureRandomString(size_t n, std::string_view alphabet) {
  std::string out(n, '\0');
  for (char& c : out) c = alphabet[SecureRandomBelow(alphabet.size())];
  return out;
}

}  // namespace base
