// The merchant parameters the Datawire TLS client reads on every connect: 12 VERIFY SSL
// CERTIFICATE and 18 IP CONNECT TIMEOUT, as their value texts, from the parameter store's set in
// force (the set's defaults, "Y" and "3", until one is loaded), and the store's change count (a
// TLS session is resumed only under the set it was made under). Tests may put another source in
// its place with SetTlsClientParameterSource.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

struct CTlsClientParameters {
  std::string verifySslCertificate = "Y";  // parameter 12
  std::string ipConnectTimeout = "3";      // parameter 18, seconds
  uint64_t parameterChanges = 0;           // CParamStore::ChangeCount when read
};

using TlsClientParameterSource = std::function<CTlsClientParameters()>;

// Replaces the source (null: the parameter store). Any thread may read while another sets.
void SetTlsClientParameterSource(TlsClientParameterSource source);
// The current values, from the source.
CTlsClientParameters GetTlsClientParameters();

// Parameter 18 as the connect time-out: its leading decimal number of seconds (as atoi reads it:
// "" or non-numeric text is 0) times 1000 ms, kept within an int.
int IpConnectTimeoutMs(const CTlsClientParameters& parameters);
