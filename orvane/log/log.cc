/*
 * Hands out process-wide log ids from one relaxed atomic counter, as decimal text.
 */
#include "orvane/log/log.h"

#include <atomic>
#include <cstdint>

namespace orvane::log {

namespace {
std::atomic<uint32_t> id{0};
}  // namespace

std::string NewId() { return std::to_string(id.fetch_add(1, std::memory_order_relaxed) + 1); }

}  // namespace orvane::log
