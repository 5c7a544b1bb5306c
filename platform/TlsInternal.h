// Shared between the TLS layer and its certificate functions: what a certificate context holds.
// Not for use outside platform/.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace platform {

// The server's certificate as the handshake delivered it. Owns one reference to each object.
struct CERT_CONTEXT {
  X509* leaf = nullptr;
  STACK_OF(X509) * sent = nullptr;  // everything the server sent, the leaf included
  X509_STORE* store = nullptr;      // the credentials' trust store
};

}  // namespace platform
