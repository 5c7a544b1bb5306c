/*
 * Reads a 32-bit millisecond counter from the monotonic clock, or from a replacement function held
 * in an atomic pointer, and measures the time between two readings.
 */
#include "platform/Tick.h"

#include <atomic>
#include <ctime>

namespace platform {

namespace {
std::atomic<TickSource> g_tickSource{nullptr};
}

uint32_t GetTickCount() {
  if (TickSource source = g_tickSource.load(std::memory_order_acquire)) return source();
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

uint32_t TickElapsed(uint32_t start, uint32_t now) {
  const uint32_t elapsed = now - start;  // modulo 2^32
  // From 0xFFFFFFFE to 3 the difference is 5, reported as 4.
  return now < start ? elapsed - 1 : elapsed;
}

void SetTickSourceForTest(TickSource source) { g_tickSource.store(source, std::memory_order_release); }

}  // namespace platform
