// CDatawireClient: the TLS connection to one Datawire VXN host (port 443). The caller sets the
// host name (the TCP host, the TLS target and SNI name, the name the certificate must carry)
// and the ServiceID, then connects; the connect time-out is parameter 18 IP CONNECT TIMEOUT in
// seconds, and parameter 12 VERIFY SSL CERTIFICATE equal to "Y" has the server's certificate
// checked before anything is sent. Decrypted bytes are appended to the received text. Made,
// used and destroyed by one thread (a transaction, discovery or worker thread).
#pragma once

#include <cstdint>
#include <string>

#include "comms/TlsClientChannel.h"

class CDatawireClient : public CTlsClientChannel {
public:
  static constexpr uint16_t kDefaultPort = 443;

  // Callers pass g_SspiInterface's table and credentials.
  CDatawireClient(platform::PSecurityFunctionTableA table, platform::CredHandle* credentials);
  ~CDatawireClient() override;

  // TCP connect to the host name field, handshake, stream sizes, certificate check when
  // parameter 12 is "Y". False with the last error code and text on any failure.
  bool Connect();
  // Decrypts what arrives and appends it to the received text; a kReceive result.
  int ReceiveAndDecrypt(int* decryptedCount, int timeoutMs);

  // The fixed text of a certificate chain error value, appended to *text.
  static void CertErrorText(int32_t chainError, std::string* text);

  void SetHostName(const std::string& hostName) { m_hostName = hostName; }
  const std::string& GetHostName() const { return m_hostName; }
  void SetServiceId(const std::string& serviceId) { m_serviceId = serviceId; }
  const std::string& GetServiceId() const { return m_serviceId; }
  // The host port; 443 unless a simulator or test says otherwise.
  void SetPort(uint16_t port) { m_port = port; }
  std::string& ReceivedText() { return m_receivedText; }

protected:
  std::string m_serviceId;
  std::string m_receivedText;
  uint16_t m_port = kDefaultPort;
};
