// Fixes the wall clock and the tick counter for a test, restoring the real ones afterwards.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "platform/Clock.h"
#include "platform/Tick.h"

namespace testsupport {

// How long a test waits for something that an event should end at once (a stop, a wake): far
// beyond any real delay, far below the budgets such a test pins.
inline constexpr uint32_t kStopWaitMs = 10000;

class CFixedClock {
public:
  explicit CFixedClock(int64_t unixSeconds) {
    Seconds().store(unixSeconds);
    platform::SetClockForTest([] { return platform::UnixInstant{Seconds().load(), 0}; });
  }
  ~CFixedClock() { platform::SetClockForTest(nullptr); }
  void Set(int64_t unixSeconds) { Seconds().store(unixSeconds); }

private:
  static std::atomic<int64_t>& Seconds() {
    static std::atomic<int64_t> seconds{0};
    return seconds;
  }
};

class CFixedTick {
public:
  explicit CFixedTick(uint32_t start) {
    Ticks().store(start);
    Reads().store(0);
    platform::SetTickSourceForTest([] {
      Reads().fetch_add(1);
      return Ticks().load();
    });
  }
  ~CFixedTick() { platform::SetTickSourceForTest(nullptr); }
  void Set(uint32_t ticks) { Ticks().store(ticks); }
  void Advance(uint32_t ms) { Ticks().fetch_add(ms); }
  // How often the counter has been read: a test waits for the code under test to take its
  // start time before it moves the counter on.
  uint64_t ReadCount() const { return Reads().load(); }
  bool WaitForReads(uint64_t count, uint32_t timeoutMs) const;

private:
  static std::atomic<uint32_t>& Ticks() {
    static std::atomic<uint32_t> ticks{0};
    return ticks;
  }
  static std::atomic<uint64_t>& Reads() {
    static std::atomic<uint64_t> reads{0};
    return reads;
  }
};

// A bounded poll on the read count (no event tells when another thread reads the counter).
inline bool CFixedTick::WaitForReads(uint64_t count, uint32_t timeoutMs) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (ReadCount() < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace testsupport
