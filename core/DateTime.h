// CDateTime: an instant in UTC, kept as a FILETIME (100 ns units since 1601-01-01), with the
// compact text form YYYYMMDDhhmmss that the parameter-portal request carries as its send time.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Clock.h"

class CDateTime {
public:
  CDateTime();  // now, from the system clock in UTC
  explicit CDateTime(const platform::UnixInstant& instant);
  virtual ~CDateTime() = default;

  // "%04d%02d%02d%02d%02d%02d" of the UTC fields, no time-zone adjustment.
  std::string FormatCompact() const;
  uint64_t GetFileTime() const { return (static_cast<uint64_t>(m_high) << 32) | m_low; }

private:
  uint32_t m_low = 0;
  uint32_t m_high = 0;
};
