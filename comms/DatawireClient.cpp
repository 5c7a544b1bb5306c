/*
 * Fits the general TLS client channel to Datawire hosts by supplying its message texts, its
 * connection settings and the buffer that decrypted bytes go into.
 */
#include "comms/DatawireClient.h"

#include "comms/CertificateCheck.h"
#include "comms/TlsClientParameters.h"

namespace {

// The values are matched by position, so two swapped texts would still compile but report the
// wrong failure.
const CTlsClientChannel::CProfile kDatawireProfile = {
    /*handshakeFailuresSetCodes=*/true,
    /*keepExtraAfterHandshake=*/false,
    "InitializeSecurityContext Failed (A) - Status = %d",
    "Socket Error %d sending to server (A)",
    "Socket Error %d sending to Server(B)",
    "InitializeSecurityContext Failed(B) - Status = %d",
    "Socket Error %d reading data from Host",
    "Host unexpectedly disconnected.(ReceiveAndDecrypt)",
    "Timeout Waiting for Verifiable Packet from Host (ReceiveAndDecrypt)",
    "Host Signaled End of Session. (ReceiveAndDecrypt)",
    "Error occured during Renegotiate attempt requested by Host.",
};

}  // namespace

CDatawireClient::CDatawireClient(platform::PSecurityFunctionTableA table, platform::CredHandle* credentials)
    : CTlsClientChannel(table, credentials, kDatawireProfile) {}

CDatawireClient::~CDatawireClient() = default;

bool CDatawireClient::Connect() {
  // Parameters are fetched anew for each connection, so a change applies from the next Connect.
  // Only exactly "Y" asks for the certificate check; "y" or an empty value does not.
  CTlsClientParameters parameters = GetTlsClientParameters();
  int timeoutMs = IpConnectTimeoutMs(parameters);
  return ConnectChannel(m_hostName, m_port, timeoutMs, parameters.verifySslCertificate == "Y");
}

int CDatawireClient::ReceiveAndDecrypt(int* decryptedCount, int timeoutMs) {
  return ReceiveAndDecryptInto(decryptedCount, &m_receivedText, timeoutMs);
}

void CDatawireClient::CertErrorText(int32_t chainError, std::string* text) {
  *text += CertificateErrorText(chainError);
}
