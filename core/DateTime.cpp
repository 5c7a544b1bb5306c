/*
 * Turns a Unix instant into a FILETIME held as two 32-bit halves, and that back into UTC fields
 * for a fourteen-digit text.
 */
#include "core/DateTime.h"

#include <cstdio>

namespace {
// 100 ns intervals between 1601-01-01 and 1970-01-01.
constexpr uint64_t kUnixEpochAsFileTime = 116444736000000000ULL;
constexpr uint64_t kTicksPerSecond = 10000000ULL;
}  // namespace

CDateTime::CDateTime() : CDateTime(platform::NowInstant()) {}

CDateTime::CDateTime(const platform::UnixInstant& instant) {
  // A millisecond is 10000 ticks, so 1 s 500 ms adds 15000000.
  const uint64_t ft = kUnixEpochAsFileTime + static_cast<uint64_t>(instant.seconds) * kTicksPerSecond +
                      static_cast<uint64_t>(instant.milliseconds) * 10000ULL;
  m_low = static_cast<uint32_t>(ft);
  m_high = static_cast<uint32_t>(ft >> 32);
}

std::string CDateTime::FormatCompact() const {
  const uint64_t ft = GetFileTime();
  platform::UnixInstant instant;
  // Integer division drops the fraction of a second: 116444736015000000 gives 1, not 1.5.
  instant.seconds = static_cast<int64_t>((ft - kUnixEpochAsFileTime) / kTicksPerSecond);
  const platform::SystemTime st = platform::ToUtcFields(instant);
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", st.year, st.month, st.day, st.hour, st.minute,
                st.second);
  return text;
}
