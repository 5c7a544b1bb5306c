// The server side of a TLS 1.2 connection over memory buffers: bytes from the client go in,
// bytes for the client come out, so a test decides exactly how records reach the wire (split,
// joined with others, cut short).
#pragma once

#include <openssl/ssl.h>

#include <string>
#include <vector>

#include "tools/tlspeer/TestPki.h"

namespace tlspeer {

// What the server presents: its certificate, the certificates it sends after it, its key.
struct CServerIdentity {
  CIssued leaf;
  std::vector<CIssued> sentChain;
  // Protocol versions the server accepts (OpenSSL's TLS1_x_VERSION numbers); below TLS 1.2 the
  // server also lowers its security level so that it can speak them at all.
  int minVersion = TLS1_2_VERSION;
  int maxVersion = TLS1_2_VERSION;
  // The session-ticket keys (NewTicketKeys): connections served with the same keys resume each
  // other's sessions. Empty: every connection has keys of its own, so nothing is resumed.
  std::string ticketKeys = "";
  // The key-exchange groups the server accepts, in OpenSSL's list form ("": its defaults).
  std::string groups = "";
};

// Fresh random session-ticket keys.
std::string NewTicketKeys();

class CTlsServerEngine {
public:
  explicit CTlsServerEngine(const CServerIdentity& identity);
  ~CTlsServerEngine();
  CTlsServerEngine(const CTlsServerEngine&) = delete;
  CTlsServerEngine& operator=(const CTlsServerEngine&) = delete;

  // Feeds client bytes and advances the handshake. False on a fatal TLS error (the alert, if
  // any, is in the output).
  bool Feed(const std::string& fromClient);
  bool HandshakeDone() const;
  // A renegotiation this server asked for has not finished yet.
  bool RenegotiationPending() const;
  // Bytes waiting to go to the client.
  std::string TakeOutput();
  // Plaintext the client sent (fed earlier). *closed tells whether a close_notify came.
  std::string TakePlaintext(bool* closed = nullptr);
  // The records for the plaintext (one record per 16384 bytes or less).
  std::string Seal(const std::string& plain);
  // The close_notify record.
  std::string CloseNotify();
  // A HelloRequest record that asks the client to renegotiate.
  std::string HelloRequest();
  std::string LastError() const { return m_lastError; }
  // The protocol version agreed (TLS1_x_VERSION), once the handshake is done.
  int Version() const;
  // The SNI name the client sent ("" when none).
  std::string ServerName() const;
  // The handshake resumed an earlier session.
  bool SessionReused() const;
  // The key-exchange group of the handshake ("X25519", "prime256v1", ...; "" when none).
  std::string Group() const;

private:
  bool Failed();

  SSL_CTX* m_ctx = nullptr;
  SSL* m_ssl = nullptr;
  BIO* m_in = nullptr;
  BIO* m_out = nullptr;
  std::string m_lastError;
  std::string m_plain;  // decrypted, not yet taken
  bool m_closed = false;
};

}  // namespace tlspeer
