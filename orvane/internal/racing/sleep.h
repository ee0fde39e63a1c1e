// Sleep: waits for a duration unless the Context ends first.
//
// Thread safety: any thread.
#pragma once

#include "libs/base/context.h"
#include "libs/base/error.h"

namespace orvane::racing {

// Nothing after d; the Context's error when it ended first.
inline base::Error Sleep(const base::Context& ctx, base::Clock::duration d) {
  return base::SleepFor(ctx, d);
}

}  // namespace orvane::racing
