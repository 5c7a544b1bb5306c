/*
 * Checks that the compact form shows UTC to the second, and that the Unix epoch gives its known
 * FILETIME value.
 */
#include "core/DateTime.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/FixedClock.h"

TEST(DateTime, CompactFormIsUtcWhateverTheTimeZone) {
  const char* saved = std::getenv("TZ");
  // The value is copied at once, because setenv may invalidate the pointer from getenv before the
  // old zone is restored.
  std::string previous = saved ? saved : "";
  ::setenv("TZ", "America/Los_Angeles", 1);
  ::tzset();
  testsupport::CFixedClock clock(1706947509);  // 2024-02-03 08:05:09 UTC
  EXPECT_EQ(CDateTime().FormatCompact(), "20240203080509");
  EXPECT_EQ(CDateTime(platform::UnixInstant{1706947509, 999}).FormatCompact(), "20240203080509")
      << "milliseconds are not shown";
  if (saved)
    ::setenv("TZ", previous.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

TEST(DateTime, KeepsAFileTime) {
  EXPECT_EQ(CDateTime(platform::UnixInstant{0, 0}).GetFileTime(), 116444736000000000ULL);
}
