/*
 * Keeps one set of time budgets behind a mutex and hands out whole copies, so no reader sees a
 * half-replaced set.
 */
#include "comms/transport/HostTiming.h"

#include <mutex>

namespace {

std::mutex& TimingLock() {
  static std::mutex lock;
  return lock;
}

CHostTiming& Timing() {
  static CHostTiming timing;
  return timing;
}

}  // namespace

CHostTiming GetHostTiming() {
  std::lock_guard<std::mutex> guard(TimingLock());
  return Timing();
}

void SetHostTimingForTest(const CHostTiming& timing) {
  std::lock_guard<std::mutex> guard(TimingLock());
  Timing() = timing;
}
