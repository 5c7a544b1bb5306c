// Wall-clock time as the system gives it: calendar fields in local time (CTime::GetCurrentTime,
// strftime forms) and in UTC (GetSystemTime). Tests fix the instant through a replaceable source.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Calendar fields of one instant, like SYSTEMTIME (month 1-12, day 1-31, dayOfWeek 0 = Sunday).
struct SystemTime {
  int year = 1601;
  int month = 1;
  int dayOfWeek = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int milliseconds = 0;
};

// Seconds and milliseconds since 1970-01-01 UTC: the one instant everything else derives from.
struct UnixInstant {
  int64_t seconds = 0;
  int milliseconds = 0;
};

UnixInstant NowInstant();
SystemTime GetSystemTimeUtc();    // now, UTC
SystemTime GetLocalTimeFields();  // now, in the machine's time zone
SystemTime ToUtcFields(const UnixInstant& instant);
SystemTime ToLocalFields(const UnixInstant& instant);

// strftime of the current local time ("[%H:%M:%S]", "%H%M%S", "%m%d%Y" ...).
std::string FormatLocalNow(const char* format);
// The same for a given instant.
std::string FormatLocal(const UnixInstant& instant, const char* format);

// Tests replace the clock; nullptr restores the system clock. Not for production code.
using InstantSource = UnixInstant (*)();
void SetClockForTest(InstantSource source);

}  // namespace platform
