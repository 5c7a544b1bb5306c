/*
 * Judges a server's certificate by taking it from the finished TLS context, building its chain and
 * running the SSL chain policy on that chain for the given host name. Each step needs the result
 * of the one before. The first failure ends the check with a code and a text, and the letter in
 * brackets in that text tells which step failed.
 */
#include "comms/tls/CertificateCheck.h"

#include "comms/tls/TcpClient.h"
#include "platform/TlsCertificate.h"

using namespace platform;

// Four errors get a readable sentence and the other listed ones their constant's name. An unlisted
// value becomes CERT_E_UNKNOWN, so the caller prints the number beside it.
std::string CertificateErrorText(int32_t chainError) {
  switch (chainError) {
    case CERT_E_EXPIRED:
      return "SSL Certificate is Expired.";
    case CERT_E_VALIDITYPERIODNESTING:
      return "CERT_E_VALIDITYPERIODNESTING";
    case CERT_E_ROLE:
      return "CERT_E_ROLE";
    case CERT_E_PATHLENCONST:
      return "CERT_E_PATHLENCONST";
    case CERT_E_CRITICAL:
      return "CERT_E_CRITICAL";
    case CERT_E_PURPOSE:
      return "CERT_E_PURPOSE";
    case CERT_E_ISSUERCHAINING:
      return "CERT_E_ISSUERCHAINING";
    case CERT_E_MALFORMED:
      return "CERT_E_MALFORMED";
    case CERT_E_UNTRUSTEDROOT:
      return "SSL Certificate - Untrusted Root";
    case CERT_E_CHAINING:
      return "CERT_E_CHAINING";
    case TRUST_E_FAIL:
      return "TRUST_E_FAIL";
    case CERT_E_REVOKED:
      return "SSL Certificate Has Been Revoked.";
    case CERT_E_UNTRUSTEDTESTROOT:
      return "CERT_E_UNTRUSTEDTESTROOT";
    case CERT_E_REVOCATION_FAILURE:
      return "CERT_E_REVOCATION_FAILURE";
    case CERT_E_CN_NO_MATCH:
      return "SSL Certificate Common Name Does Not Match.";
    case CERT_E_WRONG_USAGE:
      return "CERT_E_WRONG_USAGE";
    default:
      return "CERT_E_UNKNOWN";
  }
}

// The fallback code is stored before the first test, so the early returns only set the text. It is
// still there after a success, so callers must go by the return value.
bool CheckServerCertificate(PSecurityFunctionTableA table, CtxtHandle* context, const std::string& hostName, int* code,
                            std::string* text) {
  *code = kCertificateCheckFailed;
  if (hostName.empty()) {
    *text = "VerifyServerCertificate Failed (A) - The target principal name is incorrect.";
    return false;
  }
  // A successful query hands over a counted reference, so each later return has to come after its
  // release.
  PCCERT_CONTEXT certificate = nullptr;
  SECURITY_STATUS status = table->QueryContextAttributesA(context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &certificate);
  if (status != SEC_E_OK) {
    *text = CTcpClient::FormatText("VerifyServerCertificate Failed (C) - Status = %d", status);
    return false;
  }
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  if (!CertGetCertificateChain(certificate, &chain)) {
    *text = CTcpClient::FormatText("CertGetCertificateChain Failed (D) Errod %d", static_cast<int>(GetLastCertError()));
    CertFreeCertificateContext(certificate);
    return false;
  }
  CERT_CHAIN_POLICY_STATUS policy;
  bool ran =
      CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, hostName.c_str(), AUTHTYPE_SERVER, 0, &policy);
  // The verdict is already in the local policy, so both handles can go here and the returns below
  // need no cleanup.
  CertFreeCertificateChain(chain);
  CertFreeCertificateContext(certificate);
  if (!ran) {
    *text =
        CTcpClient::FormatText("VerifyCertificateChain Failed (E) - Status = %d", static_cast<int>(GetLastCertError()));
    return false;
  }
  // The call ran but the chain was rejected: the policy's own value, for example CERT_E_EXPIRED,
  // replaces the fallback code.
  if (policy.dwError != 0) {
    *code = policy.dwError;
    *text = CTcpClient::FormatText("VerifyCertificateChain Failed (F) - Error = %d more: ", policy.dwError) +
            CertificateErrorText(policy.dwError);
    return false;
  }
  return true;
}
