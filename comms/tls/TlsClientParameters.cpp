/*
 * Reads the two TLS settings afresh on each request, from an installed source function or else
 * from the parameter store, and turns the time-out text into milliseconds.
 */
#include "comms/tls/TlsClientParameters.h"

#include <cstdlib>
#include <mutex>

#include "params/ParamStore.h"

namespace {

// Built on first use, so the lock exists even for a call made during another file's static
// initialisation.
std::mutex& SourceLock() {
  static std::mutex lock;
  return lock;
}

TlsClientParameterSource& Source() {
  static TlsClientParameterSource source;
  return source;
}

// The merchant parameter set in force.
CTlsClientParameters FromParamStore() {
  return g_ParamStore.ReadCurrent([](const CParamSettings& settings) {
    const CParamMap& params = settings.ParamMapRef();
    CTlsClientParameters values;  // the defaults stand while no set is loaded
    const std::string verify = params.GetParamValue(PARAM_VERIFY_SSL_CERTIFICATE);
    const std::string timeout = params.GetParamValue(PARAM_IP_CONNECT_TIMEOUT);
    if (!verify.empty()) values.verifySslCertificate = verify;
    if (!timeout.empty()) values.ipConnectTimeout = timeout;
    values.parameterChanges = g_ParamStore.ChangeCount();  // under the store's lock: the same set
    return values;
  });
}

}  // namespace

void SetTlsClientParameterSource(TlsClientParameterSource source) {
  std::lock_guard<std::mutex> guard(SourceLock());
  Source() = std::move(source);
}

CTlsClientParameters GetTlsClientParameters() {
  // The source is copied under the lock and called after its release, so a source may itself call
  // SetTlsClientParameterSource without deadlock.
  TlsClientParameterSource source;
  {
    std::lock_guard<std::mutex> guard(SourceLock());
    source = Source();
  }
  return source ? source() : FromParamStore();
}

int IpConnectTimeoutMs(const CTlsClientParameters& parameters) {
  // "3" gives 3000; "3000000" gives 3000000000, which is beyond an int and becomes 2147483647.
  long long value = std::atoll(parameters.ipConnectTimeout.c_str()) * 1000LL;
  if (value > 2147483647LL) return 2147483647;
  if (value < -2147483647LL) return -2147483647;
  return static_cast<int>(value);
}
