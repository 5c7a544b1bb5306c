// CTlsClientChannel: the TLS client channel on a CTcpClient connection, shared by the Datawire
// client and the portal socket (they differ only in their error texts, in which failures set a
// code, and in what happens to bytes that follow the handshake). The sequence: TCP connect,
// client handshake, stream sizes, certificate check, then one TLS record per EncryptSend and
// decrypting receives, and an orderly TLS shutdown before the TCP close.
// All TLS calls go through the function table and the shared credentials of g_SspiInterface (or
// of whatever table and credentials the constructor is given). One object belongs to one thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "comms/tls/TcpClient.h"
#include "platform/Tls.h"

// The results of ReceiveAndDecrypt.
inline constexpr int kReceiveDone = 0;               // everything read was decrypted, nothing left over
inline constexpr int kReceiveSocketError = 2;        // socket error, or the peer left mid-record
inline constexpr int kReceiveTimeout = 3;            // nothing arrived (time-out, peer gone, stop event)
inline constexpr int kReceivePeerClosed = 4;         // close_notify; earlier plaintext was appended
inline constexpr int kReceiveRenegotiateFailed = 5;  // a renegotiation the peer asked for failed
inline constexpr int kReceiveDecryptFailed = 6;      // DecryptMessage failed otherwise

class CTlsClientChannel : public CTcpClient {
public:
  // Bytes a handshake loop received beyond the server's last handshake message.
  struct CExtraData {
    uint32_t count = 0;
    uint32_t type = platform::SECBUFFER_EMPTY;
    std::vector<unsigned char> block;
  };

  // The texts and code rules of one kind of client.
  struct CProfile {
    bool handshakeFailuresSetCodes;  // false: handshake, stream-size and receive failures set only the text
    bool keepExtraAfterHandshake;    // true: bytes after the handshake are decrypted by the next receive
    const char* firstStepFailed;     // "...Failed (A) - Status = %d"
    const char* firstSendFailed;     // "Socket Error %d sending to server (A)"
    const char* loopSendFailed;
    const char* loopStepFailed;
    const char* receiveSocketError;
    const char* receiveDisconnected;
    const char* receiveTimeout;
    const char* receiveSessionEnded;
    const char* receiveRenegotiateFailed;
  };

  ~CTlsClientChannel() override;

  bool PerformClientHandshake();
  platform::SECURITY_STATUS ClientHandshakeLoop(CExtraData* extra, bool doInitialRead);
  bool SetContextSizes();
  // One TLS record of the bytes; messages longer than the record size fail with 3107.
  bool EncryptSend(const void* bytes, int length);
  // Shuts the TLS session down (close_notify); at most once per connection.
  bool ShutdownTls();
  // TLS shutdown when established, context deleted when valid, TCP close. Always true.
  bool Disconnect();
  // Checks the server's certificate chain and the host name (the host of the last connect).
  bool VerifyServerCertificate();

  bool IsEstablished() const { return m_established; }
  const platform::SecPkgContext_StreamSizes& StreamSizes() const { return m_streamSizes; }

protected:
  CTlsClientChannel(platform::PSecurityFunctionTableA table, platform::CredHandle* credentials,
                    const CProfile& profile);

  // The common connect: TCP, handshake, stream sizes, established, and the certificate check
  // when asked for. Every failure leaves the object closed and ready for another connect.
  bool ConnectChannel(const std::string& hostName, uint16_t port, int timeoutMs, bool verifyCertificate);
  // Decrypts what arrives into *text; see the kReceive results. Records that are already here are
  // decrypted in the same call, until *text is longer than stopAfter: then the call ends with
  // kReceiveDone and keeps the bytes not yet decrypted for the next call.
  int ReceiveAndDecryptInto(int* decryptedCount, std::string* text, int timeoutMs,
                            size_t stopAfter = std::string::npos);

  std::string m_hostName;

private:
  void SetChannelError(int code, std::string text);
  // Sends a package-allocated token whole and frees it; false when the send failed.
  bool SendToken(platform::SecBuffer& token);
  void FreeToken(platform::SecBuffer& token);

  const CProfile& m_profile;
  std::vector<unsigned char> m_ioBuffer;
  bool m_established = false;
  bool m_contextValid = false;
  bool m_shutdownDone = false;
  platform::PSecurityFunctionTableA m_functionTable;
  platform::CredHandle* m_credentials;
  platform::CtxtHandle m_context;
  platform::SecPkgContext_StreamSizes m_streamSizes;
  std::string m_leftover;  // encrypted bytes that followed the handshake (kept by the portal socket)
};
