// A throw-away PKI made at run time for TLS tests and simulators: a root CA, an intermediate CA
// under it, and leaf certificates with DNS names, chosen validity and key usages. Keys are
// P-256, signatures SHA-256. Everything is held in memory and handed out as PEM text.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace tlspeer {

// A key pair with its certificate.
class CIssued {
public:
  CIssued() = default;
  CIssued(std::shared_ptr<X509> cert, std::shared_ptr<EVP_PKEY> key) : m_cert(std::move(cert)), m_key(std::move(key)) {}
  X509* Cert() const { return m_cert.get(); }
  EVP_PKEY* Key() const { return m_key.get(); }
  std::string CertPem() const;
  std::string KeyPem() const;
  explicit operator bool() const { return m_cert && m_key; }

private:
  std::shared_ptr<X509> m_cert;
  std::shared_ptr<EVP_PKEY> m_key;
};

struct CLeafOptions {
  std::vector<std::string> dnsNames{"localhost"};
  std::vector<std::string> ipAddresses;
  long notBeforeSeconds = -3600;       // from now
  long notAfterSeconds = 30L * 86400;  // from now
  bool clientAuthOnly = false;         // extended key usage clientAuth instead of serverAuth
};

class CTestPki {
public:
  // A root named rootName and an intermediate under it.
  explicit CTestPki(const std::string& rootName = "Tessgate Test Root");

  const CIssued& Root() const { return m_root; }
  const CIssued& Intermediate() const { return m_intermediate; }
  // A leaf signed by the intermediate.
  CIssued IssueLeaf(const CLeafOptions& options) const;

  // PEM of the certificates in order (a chain to send, or a CA file).
  static std::string ChainPem(const std::vector<const CIssued*>& certs);

private:
  CIssued m_root;
  CIssued m_intermediate;
};

}  // namespace tlspeer
