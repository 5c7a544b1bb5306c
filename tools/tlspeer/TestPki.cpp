/*
 * Builds a small certificate authority in memory with OpenSSL and issues leaves from it. The
 * constructor makes a self-signed root, then an intermediate signed by the root's key; IssueLeaf
 * signs with the intermediate's key. Each certificate goes through the same order: a fresh key,
 * MakeCert for the common fields, extra extensions for leaves, then Sign. OpenSSL failures in key
 * generation, extensions and signing are thrown as std::runtime_error.
 */
#include "tools/tlspeer/TestPki.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <stdexcept>

namespace tlspeer {
namespace {

// Shared by all PKIs in the process, so two of them never hand out the same serial. If the first
// PKI is built alone, its root gets 1000, its intermediate 1001 and its first leaf 1002.
std::atomic<long> g_serial{1000};

std::shared_ptr<EVP_PKEY> MakeKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) throw std::runtime_error("EC key generation failed");
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

// OpenSSL parses value as it would a config file entry, with cert as the subject and issuer as the
// source for key identifiers. The public key must already be set, because "hash" is computed from
// it. X509_add_ext stores a copy, so ext is freed here.
void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) throw std::runtime_error("bad extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Makes an unsigned certificate for key, issued by issuer (null: self-issued).
std::shared_ptr<X509> MakeCert(const std::string& commonName, EVP_PKEY* key, const CIssued* issuer, bool ca,
                               long notBefore, long notAfter) {
  X509* cert = X509_new();
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), g_serial++);
  // Both times are offsets in seconds from now, so -86400 is one day ago and a negative notAfter
  // gives an expired certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert), notBefore);
  X509_gmtime_adj(X509_getm_notAfter(cert), notAfter);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Tessgate Tests"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  // The name is copied, so a self-issued certificate must have its subject complete before this
  // call.
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer->Cert()) : name);
  X509* issuerCert = issuer ? issuer->Cert() : cert;
  // Must precede the authority key identifier: a self-issued certificate is its own issuer, and
  // "keyid:always" fails when the issuer has no subject key identifier.
  AddExtension(cert, issuerCert, NID_subject_key_identifier, "hash");
  AddExtension(cert, issuerCert, NID_authority_key_identifier, "keyid:always");
  if (ca) {
    AddExtension(cert, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  return std::shared_ptr<X509>(cert, X509_free);
}

// Must be the last step, since the signature covers every field and extension. X509_sign returns
// the signature's length, hence the test for zero or less.
void Sign(X509* cert, EVP_PKEY* signer) {
  if (X509_sign(cert, signer, EVP_sha256()) <= 0) throw std::runtime_error("signing failed");
}

}  // namespace

std::string CIssued::CertPem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, m_cert.get());
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own buffer, so the text is copied out before BIO_free.
  std::string text(data, static_cast<size_t>(length));
  BIO_free(bio);
  return text;
}

std::string CIssued::KeyPem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher and no passphrase: the key is written as unencrypted PEM.
  PEM_write_bio_PrivateKey(bio, m_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<size_t>(length));
  BIO_free(bio);
  return text;
}

CTestPki::CTestPki(const std::string& rootName) {
  auto rootKey = MakeKey();
  auto root = MakeCert(rootName, rootKey.get(), nullptr, true, -86400, 3650L * 86400);
  Sign(root.get(), rootKey.get());
  // Set before the intermediate is made, which takes its issuer name, key identifier and signing
  // key from m_root.
  m_root = CIssued(root, rootKey);
  auto interKey = MakeKey();
  auto inter = MakeCert(rootName + " Intermediate", interKey.get(), &m_root, true, -86400, 3650L * 86400);
  Sign(inter.get(), m_root.Key());
  m_intermediate = CIssued(inter, interKey);
}

CIssued CTestPki::IssueLeaf(const CLeafOptions& options) const {
  auto key = MakeKey();
  std::string cn = options.dnsNames.empty() ? std::string("leaf") : options.dnsNames.front();
  auto cert = MakeCert(cn, key.get(), &m_intermediate, false, options.notBeforeSeconds, options.notAfterSeconds);
  AddExtension(cert.get(), m_intermediate.Cert(), NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(cert.get(), m_intermediate.Cert(), NID_key_usage, "critical,digitalSignature,keyAgreement");
  AddExtension(cert.get(), m_intermediate.Cert(), NID_ext_key_usage,
               options.clientAuthOnly ? "clientAuth" : "serverAuth");
  std::string san;
  for (const auto& name : options.dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + name;
  for (const auto& ip : options.ipAddresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  if (!san.empty()) AddExtension(cert.get(), m_intermediate.Cert(), NID_subject_alt_name, san);
  Sign(cert.get(), m_intermediate.Key());
  return CIssued(cert, key);
}

std::string CTestPki::ChainPem(const std::vector<const CIssued*>& certs) {
  std::string text;
  for (const CIssued* cert : certs) text += cert->CertPem();
  return text;
}

}  // namespace tlspeer
