// CPortalTlsSocket: the TLS connection to the parameter portal. Host, port and time-out come with
// each connect. The portal's certificate chain and host name are always checked (the portal
// decides every merchant parameter, so an unverified one is refused). Bytes that follow the
// server's last handshake message are kept and decrypted first by the next receive; decrypted
// text goes to the caller's string. Handshake, stream-size and receive failures set only the
// error text (the code keeps its earlier value). Used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "comms/tls/TlsClientChannel.h"

class CPortalTlsSocket : public CTlsClientChannel {
public:
  CPortalTlsSocket(platform::PSecurityFunctionTableA table, platform::CredHandle* credentials);
  ~CPortalTlsSocket() override;

  bool Connect(const std::string& hostName, uint16_t port, int timeoutMs);
  // Decrypts what arrives and appends it to *text; a kReceive result.
  int ReceiveAndDecrypt(int* decryptedCount, std::string* text, int timeoutMs);
};
