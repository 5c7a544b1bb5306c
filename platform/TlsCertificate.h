// Server certificate checks in the shape of the Windows certificate functions, on OpenSSL's chain
// verification. A certificate context is what a TLS context hands out as the server's certificate
// (QueryContextAttributesA with SECPKG_ATTR_REMOTE_CERT_CONTEXT): the leaf, the other
// certificates the server sent (used only as untrusted intermediates) and the trust store of the
// credentials (the system store plus the optional CA file). Building a chain checks it for the
// server-authentication usages (server authentication or either server-gated-cryptography
// identifier) at the current time, without revocation checks; the SSL policy then names the first
// fault as a CERT_E_* value (chain faults before the host name).
#pragma once

#include <cstdint>

namespace platform {

// Trust error values (the consecutive range CERT_E_EXPIRED .. CERT_E_WRONG_USAGE, and a few more).
constexpr int32_t TrustError(uint32_t value) { return static_cast<int32_t>(value); }
inline constexpr int32_t CERT_E_EXPIRED = TrustError(0x800B0101);
inline constexpr int32_t CERT_E_VALIDITYPERIODNESTING = TrustError(0x800B0102);
inline constexpr int32_t CERT_E_ROLE = TrustError(0x800B0103);
inline constexpr int32_t CERT_E_PATHLENCONST = TrustError(0x800B0104);
inline constexpr int32_t CERT_E_CRITICAL = TrustError(0x800B0105);
inline constexpr int32_t CERT_E_PURPOSE = TrustError(0x800B0106);
inline constexpr int32_t CERT_E_ISSUERCHAINING = TrustError(0x800B0107);
inline constexpr int32_t CERT_E_MALFORMED = TrustError(0x800B0108);
inline constexpr int32_t CERT_E_UNTRUSTEDROOT = TrustError(0x800B0109);
inline constexpr int32_t CERT_E_CHAINING = TrustError(0x800B010A);
inline constexpr int32_t TRUST_E_FAIL = TrustError(0x800B010B);
inline constexpr int32_t CERT_E_REVOKED = TrustError(0x800B010C);
inline constexpr int32_t CERT_E_UNTRUSTEDTESTROOT = TrustError(0x800B010D);
inline constexpr int32_t CERT_E_REVOCATION_FAILURE = TrustError(0x800B010E);
inline constexpr int32_t CERT_E_CN_NO_MATCH = TrustError(0x800B010F);
inline constexpr int32_t CERT_E_WRONG_USAGE = TrustError(0x800B0110);
inline constexpr int32_t TRUST_E_SYSTEM_ERROR = TrustError(0x80096001);
inline constexpr int32_t TRUST_E_CERT_SIGNATURE = TrustError(0x80096004);
inline constexpr int32_t TRUST_E_BASIC_CONSTRAINTS = TrustError(0x80096019);

// System error codes the functions below leave for GetLastCertError.
inline constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr uint32_t ERROR_INVALID_PARAMETER = 87;

struct CERT_CONTEXT;
using PCCERT_CONTEXT = const CERT_CONTEXT*;
struct CERT_CHAIN_CONTEXT;
using PCCERT_CHAIN_CONTEXT = const CERT_CHAIN_CONTEXT*;

inline constexpr uint32_t CERT_CHAIN_POLICY_SSL = 4;
inline constexpr uint32_t AUTHTYPE_SERVER = 2;

struct CERT_CHAIN_POLICY_STATUS {
  int32_t dwError = 0;  // 0: the chain passes the policy
  int32_t lChainIndex = -1;
  int32_t lElementIndex = -1;  // the certificate at fault (0 = the server's), -1 when none
};

void CertFreeCertificateContext(PCCERT_CONTEXT context);

// Builds and checks the chain of the certificate against the context's trust store. False (with
// GetLastCertError) only when no chain could be worked on at all; an untrusted or faulty chain
// is still built and its fault reported by the policy.
bool CertGetCertificateChain(PCCERT_CONTEXT certificate, PCCERT_CHAIN_CONTEXT* chain);
void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT chain);

// The SSL policy for a server (authType AUTHTYPE_SERVER): the chain's fault, else the host name
// check of serverName (DNS names of the certificate, an address literal against its IP
// addresses). checksIgnored must be 0. False (with GetLastCertError) when the policy cannot run.
bool CertVerifyCertificateChainPolicy(uint32_t policy, PCCERT_CHAIN_CONTEXT chain, const char* serverName,
                                      uint32_t authType, uint32_t checksIgnored, CERT_CHAIN_POLICY_STATUS* status);

// The system error code of the calling thread's last failing certificate call.
uint32_t GetLastCertError();

}  // namespace platform
