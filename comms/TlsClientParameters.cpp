#include "comms/TlsClientParameters.h"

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
    source = Source();
  }
  return source ? source() : CTlsClientParameters{};
}
