// Cryptographically secure random bytes from the operating system (getrandom).
//
// A failing random source is a fatal programming environment error: these functions abort with a
// message rather than return weak randomness (TrySecureRandomBytes returns it instead).
//
// Thread safety: safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "libs/base/error.h"

namespace base {

void SecureRandomBytes(void* out, size_t n);
// As SecureRandomBytes, but a failing source is returned as the error "secure random read
// failed: CAUSE", for callers that report it in their own words.
base::Error TrySecureRandomBytes(void* out, size_t n);
uint64_t SecureRandomUint64();
// A uniformly chosen value in [0, n); n must be > 0.
uint64_t SecureRandomBelow(uint64_t n);
// n characters chosen uniformly from alphabet.
std::string SecureRandomString(size_t n, std::string_view alphabet);

}  // namespace base
