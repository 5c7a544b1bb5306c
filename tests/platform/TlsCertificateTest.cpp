// Server certificate checks after a real handshake: each faulty certificate is named by the
// trust error the SSL policy reports.
#include "platform/TlsCertificate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/platform/TlsTestClient.h"
#include "tests/support/TempFolder.h"
#include "tools/tlspeer/TestPki.h"

namespace {

using namespace platform;
using tlspeer::CIssued;
using tlspeer::CLeafOptions;
using tlspeer::CServerIdentity;
using tlspeer::CTestPki;

// Two separate issuers. PolicyError gives the client only the root of trusted, so chains from
// stranger are well formed but end at a root the client does not know.
struct Pkis {
  CTestPki trusted;
  CTestPki stranger{"Stranger Root"};
};

const Pkis& GetPkis() {
  static const Pkis pkis;
  return pkis;
}

// Handshakes with the identity, then runs the chain and the policy for serverName.
int32_t PolicyError(const CServerIdentity& identity, const char* target, const char* serverName) {
  testsupport::CTempFolder folder;
  folder.Write("ca.pem", GetPkis().trusted.Root().CertPem());
  std::string caFile = folder.File("ca.pem");
  tlstest::Client client(caFile.c_str());
  tlspeer::CTlsServerEngine server(identity);
  // The handshake succeeds even with a faulty certificate, because the client asks for manual
  // validation. Trust is judged only by the chain and policy calls that follow.
  tlstest::Handshake(client, server, "", nullptr, target);
  PCCERT_CONTEXT cert = nullptr;
  EXPECT_EQ(client.table->QueryContextAttributesA(&client.context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert), SEC_E_OK);
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  EXPECT_TRUE(CertGetCertificateChain(cert, &chain));
  // The policy call returns true when the check could be carried out, even for a bad certificate;
  // the verdict is in dwError.
  CERT_CHAIN_POLICY_STATUS status;
  EXPECT_TRUE(CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, serverName, AUTHTYPE_SERVER, 0, &status));
  CertFreeCertificateChain(chain);
  CertFreeCertificateContext(cert);
  return status.dwError;
}

TEST(TlsCertificate, FaultsAreNamedByTheirTrustError) {
  const CTestPki& pki = GetPkis().trusted;
  const CTestPki& stranger = GetPkis().stranger;
  auto leaf = [&](CLeafOptions options) { return pki.IssueLeaf(options); };
  CLeafOptions expired;
  // Offsets are in seconds, 86400 to a day: this validity window opened ten days ago and closed
  // one day ago. The next one opens a day ahead, and both rows expect CERT_E_EXPIRED.
  expired.notBeforeSeconds = -10 * 86400;
  expired.notAfterSeconds = -86400;
  CLeafOptions notYet;
  notYet.notBeforeSeconds = 86400;
  CLeafOptions otherHost;
  otherHost.dnsNames = {"elsewhere.test"};
  CLeafOptions clientOnly;
  clientOnly.clientAuthOnly = true;
  CLeafOptions withIp;
  withIp.ipAddresses = {"127.0.0.1"};

  // The good chain is the baseline for the faulty rows. The untrusted row also sends its root, so
  // that the chain is complete and fails on trust; leaving out the intermediate breaks the chain
  // itself and gives CERT_E_CHAINING instead.
  struct Case {
    const char* why;
    CServerIdentity identity;
    const char* host;
    int32_t error;
  } cases[] = {
      {"good chain", {leaf({}), {pki.Intermediate()}}, "localhost", 0},
      {"host name in other case", {leaf({}), {pki.Intermediate()}}, "LOCALHOST", 0},
      {"expired", {leaf(expired), {pki.Intermediate()}}, "localhost", CERT_E_EXPIRED},
      {"not yet valid", {leaf(notYet), {pki.Intermediate()}}, "localhost", CERT_E_EXPIRED},
      {"another host", {leaf(otherHost), {pki.Intermediate()}}, "localhost", CERT_E_CN_NO_MATCH},
      {"untrusted root",
       {stranger.IssueLeaf({}), {stranger.Intermediate(), stranger.Root()}},
       "localhost",
       CERT_E_UNTRUSTEDROOT},
      {"client-only usage", {leaf(clientOnly), {pki.Intermediate()}}, "localhost", CERT_E_WRONG_USAGE},
      {"intermediate missing", {leaf({}), {}}, "localhost", CERT_E_CHAINING},
      {"address in the certificate", {leaf(withIp), {pki.Intermediate()}}, "127.0.0.1", 0},
      {"address not in the certificate", {leaf({}), {pki.Intermediate()}}, "127.0.0.1", CERT_E_CN_NO_MATCH},
  };
  for (const Case& c : cases) {
    // The same host serves as handshake target and as policy name, so the address rows also
    // connect by address.
    EXPECT_EQ(PolicyError(c.identity, c.host, c.host), c.error) << c.why;
  }
}

TEST(TlsCertificate, WithoutTheCaFileOurRootIsNotTrusted) {
  const CTestPki& pki = GetPkis().trusted;
  tlstest::Client client;  // system trust store only
  // The server sends its root along with the intermediate. The chain can therefore be completed,
  // and the error shows that a root supplied by the peer gains no trust from being sent.
  tlspeer::CTlsServerEngine server({pki.IssueLeaf({}), {pki.Intermediate(), pki.Root()}});
  tlstest::Handshake(client, server);
  PCCERT_CONTEXT cert = nullptr;
  ASSERT_EQ(client.table->QueryContextAttributesA(&client.context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert), SEC_E_OK);
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  ASSERT_TRUE(CertGetCertificateChain(cert, &chain));
  CERT_CHAIN_POLICY_STATUS status;
  ASSERT_TRUE(CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, "localhost", AUTHTYPE_SERVER, 0, &status));
  EXPECT_EQ(status.dwError, CERT_E_UNTRUSTEDROOT);
  CertFreeCertificateChain(chain);
  CertFreeCertificateContext(cert);
}

// Missing input shows up as a false return, unlike a bad certificate, which returns true with an
// error in the status. The status is therefore not read here.
TEST(TlsCertificate, CallsWithoutAChainFailWithASystemError) {
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  EXPECT_FALSE(CertGetCertificateChain(nullptr, &chain));
  EXPECT_EQ(GetLastCertError(), ERROR_INVALID_PARAMETER);
  CERT_CHAIN_POLICY_STATUS status;
  EXPECT_FALSE(CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, nullptr, "x", AUTHTYPE_SERVER, 0, &status));
}

}  // namespace
