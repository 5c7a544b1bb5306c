// The check of a TLS server's certificate right after the handshake: the chain the server sent
// is built against the trust store for server authentication and tested against the SSL policy
// for the host name the client connected to (no revocation checks). Shared by the Datawire
// client and the portal socket.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Tls.h"

// Code of the failures that are not a policy verdict.
inline constexpr int kCertificateCheckFailed = 3124;

// The fixed text of a chain error value.
std::string CertificateErrorText(int32_t chainError);

// True when the chain is acceptable; otherwise *code and *text name the failure (*code is the
// policy's error value when the policy rejected the chain, 3124 otherwise).
bool CheckServerCertificate(platform::PSecurityFunctionTableA table, platform::CtxtHandle* context,
                            const std::string& hostName, int* code, std::string* text);
