/*
 * Verifies a server certificate in two steps. Building a chain runs OpenSSL once and stores its
 * verdict, with the leaf, in a chain context; the policy call later translates that verdict and,
 * if it is clean, compares the server name with the leaf. A bad certificate is therefore reported
 * through the status while the calls return true. False means the call itself could not be done,
 * with its code kept per thread. Contexts and chains are released by their own free functions, in
 * either order.
 */
#include "platform/TlsCertificate.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <cstring>

#include "platform/TlsInternal.h"

namespace platform {

struct CERT_CHAIN_CONTEXT {
  X509* leaf = nullptr;
  int verifyError = X509_V_OK;  // OpenSSL's verdict on the chain (without the host name)
  // Stays -1 when the chain verified; otherwise counts up from the leaf at 0.
  int errorDepth = -1;
};

namespace {

// Written only on failure; a successful call leaves the earlier code in place.
thread_local uint32_t t_lastCertError = 0;

// The trust error for OpenSSL's verdict on a chain.
int32_t TrustErrorFor(int verifyError) {
  switch (verifyError) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
      return CERT_E_EXPIRED;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_REJECTED:
      return CERT_E_UNTRUSTEDROOT;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return CERT_E_CHAINING;
    case X509_V_ERR_INVALID_PURPOSE:
      return CERT_E_WRONG_USAGE;
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
      return CERT_E_PATHLENCONST;
    case X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION:
      return CERT_E_CRITICAL;
    case X509_V_ERR_CERT_REVOKED:
      return CERT_E_REVOKED;
    case X509_V_ERR_INVALID_CA:
      return TRUST_E_BASIC_CONSTRAINTS;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
      return TRUST_E_CERT_SIGNATURE;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return CERT_E_CN_NO_MATCH;
    // Verdicts without a counterpart above still yield a nonzero error, so they cannot pass as
    // success.
    default:
      return TRUST_E_SYSTEM_ERROR;
  }
}

bool Fail(uint32_t code) {
  t_lastCertError = code;
  return false;
}

}  // namespace

void CertFreeCertificateContext(PCCERT_CONTEXT context) {
  if (!context) return;
  auto* owned = const_cast<CERT_CONTEXT*>(context);
  X509_free(owned->leaf);
  // Frees the stack and the reference it holds on each certificate.
  if (owned->sent) sk_X509_pop_free(owned->sent, X509_free);
  X509_STORE_free(owned->store);
  delete owned;
}

bool CertGetCertificateChain(PCCERT_CONTEXT certificate, PCCERT_CHAIN_CONTEXT* chain) {
  if (!chain) return Fail(ERROR_INVALID_PARAMETER);
  *chain = nullptr;
  if (!certificate || !certificate->leaf || !certificate->store) return Fail(ERROR_INVALID_PARAMETER);
  ERR_clear_error();
  X509_STORE_CTX* work = X509_STORE_CTX_new();
  if (!work) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  if (X509_STORE_CTX_init(work, certificate->store, certificate->leaf, certificate->sent) != 1) {
    X509_STORE_CTX_free(work);
    ERR_clear_error();
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  // Server authentication (the purpose also accepts both server-gated-cryptography usages);
  // no revocation lists are consulted.
  X509_STORE_CTX_set_purpose(work, X509_PURPOSE_SSL_SERVER);
  X509_STORE_CTX_set_trust(work, X509_TRUST_SSL_SERVER);
  int verdict = X509_verify_cert(work);
  auto* result = new CERT_CHAIN_CONTEXT;
  result->leaf = certificate->leaf;
  // The chain takes its own reference, as the policy reads the leaf after the certificate context
  // may have been freed.
  X509_up_ref(result->leaf);
  if (verdict == 1) {
    result->verifyError = X509_V_OK;
  } else {
    // Error and depth live in the work context, so they are copied before it is freed.
    result->verifyError = X509_STORE_CTX_get_error(work);
    result->errorDepth = X509_STORE_CTX_get_error_depth(work);
    // The policy looks only at verifyError, so a failed verification must never be stored as
    // X509_V_OK.
    if (result->verifyError == X509_V_OK) result->verifyError = X509_V_ERR_UNSPECIFIED;
  }
  X509_STORE_CTX_free(work);
  ERR_clear_error();
  *chain = result;
  return true;
}

void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT chain) {
  if (!chain) return;
  auto* owned = const_cast<CERT_CHAIN_CONTEXT*>(chain);
  X509_free(owned->leaf);
  delete owned;
}

bool CertVerifyCertificateChainPolicy(uint32_t policy, PCCERT_CHAIN_CONTEXT chain, const char* serverName,
                                      uint32_t authType, uint32_t checksIgnored, CERT_CHAIN_POLICY_STATUS* status) {
  if (policy != CERT_CHAIN_POLICY_SSL || !chain || !status || authType != AUTHTYPE_SERVER || checksIgnored != 0) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  *status = CERT_CHAIN_POLICY_STATUS{};
  // A chain fault ends the check before the name is compared. For example, an expired intermediate
  // at depth 1 gives CERT_E_EXPIRED with element index 1.
  if (chain->verifyError != X509_V_OK) {
    status->dwError = TrustErrorFor(chain->verifyError);
    status->lChainIndex = 0;
    status->lElementIndex = chain->errorDepth;
    return true;
  }
  // A null or empty name skips this comparison, leaving the chain verdict alone to decide.
  if (serverName && *serverName) {
    unsigned char address[16];
    bool literal = inet_pton(AF_INET, serverName, address) == 1 || inet_pton(AF_INET6, serverName, address) == 1;
    int match = literal ? X509_check_ip_asc(chain->leaf, serverName, 0)
                        : X509_check_host(chain->leaf, serverName, std::strlen(serverName), 0, nullptr);
    ERR_clear_error();
    // A negative result means the comparison could not be carried out, unlike 0, which is a plain
    // mismatch.
    if (match < 0) return Fail(ERROR_INVALID_PARAMETER);
    if (match == 0) {
      status->dwError = CERT_E_CN_NO_MATCH;
      status->lChainIndex = 0;
      status->lElementIndex = 0;
    }
  }
  return true;
}

uint32_t GetLastCertError() { return t_lastCertError; }

}  // namespace platform
