// Fixes the wall clock and the tick counter for a test, restoring the real ones afterwards.
#pragma once

#include <atomic>
#include <cstdint>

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
    platform::SetTickSourceForTest([] { return Ticks().load(); });
  }
  ~CFixedTick() { platform::SetTickSourceForTest(nullptr); }
  void Set(uint32_t ticks) { Ticks().store(ticks); }
  void Advance(uint32_t ms) { Ticks().fetch_add(ms); }

private:
  static std::atomic<uint32_t>& Ticks() {
    static std::atomic<uint32_t> ticks{0};
    return ticks;
  }
};

}  // namespace testsupport
