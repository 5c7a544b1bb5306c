/*
 * Fits the shared TLS client channel to the parameter portal. The constructor gives the base class
 * one fixed profile of flags and error texts, and Connect and ReceiveAndDecrypt then pass their
 * work to the base.
 */
#include "comms/portal/PortalTlsSocket.h"

#include "comms/tls/TlsClientParameters.h"

namespace {

// The values are matched to the profile's fields by position, so a text moved here would be
// reported for a different failure.
const CTlsClientChannel::CProfile kPortalProfile = {
    /*handshakeFailuresSetCodes=*/false,
    /*keepExtraAfterHandshake=*/true,
    "InitializeSecurityContext Failed - Status = %d",
    "Socket Error %d sending to server",
    "Socket Error %d sending to server(2)",
    "InitializeSecurityContext Failed(2) - Status = %d",
    "Socket Error %d reading data from server",
    "Server unexpectedly disconnected.(ReceiveAndDecrypt)",
    "Timeout Waiting for Verifiable Packet from server  (ReceiveAndDecrypt)",
    "Server Signaled End of Session. (ReceiveAndDecrypt)",
    "Error occured during Renegotiate attempt requested by server.",
};

}  // namespace

CPortalTlsSocket::CPortalTlsSocket(platform::PSecurityFunctionTableA table, platform::CredHandle* credentials)
    : CTlsClientChannel(table, credentials, kPortalProfile) {}

CPortalTlsSocket::~CPortalTlsSocket() = default;

bool CPortalTlsSocket::Connect(const std::string& hostName, uint16_t port, int timeoutMs) {
  // Verification is a constant rather than an argument, so a caller of Connect cannot turn it off.
  return ConnectChannel(hostName, port, timeoutMs, /*verifyCertificate=*/true,
                        GetTlsClientParameters().parameterChanges);
}

int CPortalTlsSocket::ReceiveAndDecrypt(int* decryptedCount, std::string* text, int timeoutMs) {
  return ReceiveAndDecryptInto(decryptedCount, text, timeoutMs);
}
