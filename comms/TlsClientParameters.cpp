/*
 * Hands out the TLS client settings through a replaceable source function, with
 * default-constructed settings while none is set.
 */
#include "comms/TlsClientParameters.h"

#include <cstdlib>
#include <mutex>

namespace {

std::mutex& SourceLock() {
  static std::mutex lock;
  return lock;
}

TlsClientParameterSource& Source() {
  static TlsClientParameterSource source;
  return source;
}

}  // namespace

void SetTlsClientParameterSource(TlsClientParameterSource source) {
  std::lock_guard<std::mutex> guard(SourceLock());
  Source() = std::move(source);
}

CTlsClientParameters GetTlsClientParameters() {
  TlsClientParameterSource source;
  {
    std::lock_guard<std::mutex> guard(SourceLock());
    // Copied under the lock but called after its release, so a source that takes long or sets a
    // new source does not block on it.
    source = Source();
  }
  return source ? source() : CTlsClientParameters{};
}

int IpConnectTimeoutMs(const CTlsClientParameters& parameters) {
  // "30" gives 30000 and text without a number 0; "2147484" would exceed an int and is capped.
  long long value = std::atoll(parameters.ipConnectTimeout.c_str()) * 1000LL;
  if (value > 2147483647LL) return 2147483647;
  if (value < -2147483647LL) return -2147483647;
  return static_cast<int>(value);
}
