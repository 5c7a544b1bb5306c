// The fixed texts of the certificate chain errors.
#include "comms/tls/CertificateCheck.h"

#include <gtest/gtest.h>

#include "comms/datawire/DatawireClient.h"
#include "platform/TlsCertificate.h"

namespace {

using namespace platform;

// The rows follow the numeric order of the codes. The last two lie outside the named range, one an
// existing trust error and the other zero, and must both give the fallback text.
TEST(CertificateCheck, EveryChainErrorHasItsText) {
  struct Case {
    int32_t error;
    const char* text;
  } cases[] = {
      {CERT_E_EXPIRED, "SSL Certificate is Expired."},
      {CERT_E_VALIDITYPERIODNESTING, "CERT_E_VALIDITYPERIODNESTING"},
      {CERT_E_ROLE, "CERT_E_ROLE"},
      {CERT_E_PATHLENCONST, "CERT_E_PATHLENCONST"},
      {CERT_E_CRITICAL, "CERT_E_CRITICAL"},
      {CERT_E_PURPOSE, "CERT_E_PURPOSE"},
      {CERT_E_ISSUERCHAINING, "CERT_E_ISSUERCHAINING"},
      {CERT_E_MALFORMED, "CERT_E_MALFORMED"},
      {CERT_E_UNTRUSTEDROOT, "SSL Certificate - Untrusted Root"},
      {CERT_E_CHAINING, "CERT_E_CHAINING"},
      {TRUST_E_FAIL, "TRUST_E_FAIL"},
      {CERT_E_REVOKED, "SSL Certificate Has Been Revoked."},
      {CERT_E_UNTRUSTEDTESTROOT, "CERT_E_UNTRUSTEDTESTROOT"},
      {CERT_E_REVOCATION_FAILURE, "CERT_E_REVOCATION_FAILURE"},
      {CERT_E_CN_NO_MATCH, "SSL Certificate Common Name Does Not Match."},
      {CERT_E_WRONG_USAGE, "CERT_E_WRONG_USAGE"},
      {TRUST_E_BASIC_CONSTRAINTS, "CERT_E_UNKNOWN"},  // outside the sixteen
      {0, "CERT_E_UNKNOWN"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CertificateErrorText(c.error), c.text) << c.error;
  }
  // The sixteen named values are consecutive.
  EXPECT_EQ(CERT_E_WRONG_USAGE - CERT_E_EXPIRED, 15);
  // One fixed value ties the range to real numbers: this is the ninth of the sixteen, so
  // CERT_E_EXPIRED lies eight lower, at -2146762495.
  EXPECT_EQ(CERT_E_UNTRUSTEDROOT, -2146762487);
  // The text starts out filled to show that CertErrorText appends to it and does not replace it.
  std::string text = "more: ";
  CDatawireClient::CertErrorText(CERT_E_EXPIRED, &text);
  EXPECT_EQ(text, "more: SSL Certificate is Expired.");
}

TEST(CertificateCheck, AnEmptyHostNameIsRefusedBeforeAnyCertificateCall) {
  int code = 0;
  std::string text;
  // The handle never gets a context. Failure (A) for the empty name therefore shows that the name
  // is checked first; with a name given, the same handle gets as far as step (C) and fails there
  // with the status for an invalid handle.
  CtxtHandle none;
  EXPECT_FALSE(CheckServerCertificate(InitSecurityInterfaceA(), &none, "", &code, &text));
  EXPECT_EQ(code, 3124);
  EXPECT_EQ(text, "VerifyServerCertificate Failed (A) - The target principal name is incorrect.");
  EXPECT_FALSE(CheckServerCertificate(InitSecurityInterfaceA(), &none, "localhost", &code, &text));
  EXPECT_EQ(code, 3124);
  EXPECT_EQ(text, "VerifyServerCertificate Failed (C) - Status = -2146893055");  // no context
}

}  // namespace
