/*
 * Takes an instant from the replaceable source when one is set, otherwise from the system's
 * real-time clock, and turns it into calendar fields or text. The functions for the current time
 * read it once, so the fields of one result belong to the same moment.
 */
#include "platform/Clock.h"

#include <atomic>
#include <ctime>

namespace platform {

namespace {
std::atomic<InstantSource> g_clock{nullptr};

// tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1; it holds no
// milliseconds, hence the second argument.
SystemTime FromTm(const std::tm& tm, int ms) {
  SystemTime st;
  st.year = tm.tm_year + 1900;
  st.month = tm.tm_mon + 1;
  st.dayOfWeek = tm.tm_wday;
  st.day = tm.tm_mday;
  st.hour = tm.tm_hour;
  st.minute = tm.tm_min;
  st.second = tm.tm_sec;
  st.milliseconds = ms;
  return st;
}
}  // namespace

UnixInstant NowInstant() {
  if (InstantSource source = g_clock.load(std::memory_order_acquire)) return source();
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return UnixInstant{static_cast<int64_t>(ts.tv_sec), static_cast<int>(ts.tv_nsec / 1000000)};
}

SystemTime ToUtcFields(const UnixInstant& instant) {
  std::time_t t = static_cast<std::time_t>(instant.seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return FromTm(tm, instant.milliseconds);
}

SystemTime ToLocalFields(const UnixInstant& instant) {
  std::time_t t = static_cast<std::time_t>(instant.seconds);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return FromTm(tm, instant.milliseconds);
}

SystemTime GetSystemTimeUtc() { return ToUtcFields(NowInstant()); }
SystemTime GetLocalTimeFields() { return ToLocalFields(NowInstant()); }

std::string FormatLocalNow(const char* format) { return FormatLocal(NowInstant(), format); }

std::string FormatLocal(const UnixInstant& instant, const char* format) {
  std::time_t t = static_cast<std::time_t>(instant.seconds);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buffer[128];
  // strftime returns 0 when the text and its terminator need more than 128 bytes, which makes the
  // result empty.
  const size_t n = std::strftime(buffer, sizeof buffer, format, &tm);
  return std::string(buffer, n);
}

void SetClockForTest(InstantSource source) { g_clock.store(source, std::memory_order_release); }

}  // namespace platform
