// CDatawireClient: the TLS connection to one Datawire VXN host (port 443) and the VXN exchanges
// over it. The caller sets the host (SetHost with "name" or "name:port": the name is the TCP
// host, the TLS target and SNI name and the name the certificate must carry, the port replaces
// 443, and the Host header carries the text as given) and the ServiceID, then connects; the
// connect time-out is parameter 18 IP CONNECT TIMEOUT in seconds, and parameter 12 VERIFY SSL
// CERTIFICATE equal to "Y" has the server's certificate checked before anything is sent.
//
// Then one builder makes the VXN request text (an HTTP/1.1 request: a POST of an XML Request
// document for a transaction or ping, a GET for service discovery) and the matching exchange
// sends it as one TLS record, waits up to 35 s for the response (complete by Content-Length,
// or what arrived when the budget ends or the host closes; a response longer than 64 KiB is
// not read on but fails as an unreadable one, 50048) and reads it: HTTP status, the
// Status element's StatusCode, ReturnCode and the exchange's own element. Failures named by the
// Datawire service get their "DW:%d %s" text and the Datawire-error flag.
// Made, used and destroyed by one thread (a transaction, discovery or worker thread).
#pragma once

#include <cstdint>
#include <string>

#include "comms/tls/TlsClientChannel.h"

// The result of one VXN exchange: success, and the Datawire code of a failure (0 when the
// failure carries none).
struct VxnResult {
  bool success = false;
  int32_t code = 0;
};

class CDatawireClient : public CTlsClientChannel {
public:
  static constexpr uint16_t kDefaultPort = 443;
  static constexpr char kApp[] = "CORVANEBRMTLPXML";
  static constexpr char kUserAgent[] = "Windows NT/2000/XP Microsoft SSL 3.0";
  static constexpr int kPingClientRef = 1000000;
  static constexpr int32_t kBadResponse = 50048;
  static constexpr int32_t kOtherError = 50050;
  // The longest response an exchange reads; a longer one fails with kBadResponse.
  static constexpr size_t kMaxResponseBytes = 64 * 1024;

  // Callers pass g_SspiInterface's table and credentials.
  CDatawireClient(platform::PSecurityFunctionTableA table, platform::CredHandle* credentials);
  ~CDatawireClient() override;

  // TCP connect to the host name field, handshake, stream sizes, certificate check when
  // parameter 12 is "Y". False with the last error code and text on any failure.
  bool Connect();
  // Decrypts what arrives and appends it to the received text, stopping once it is longer than
  // kMaxResponseBytes; a kReceive result.
  int ReceiveAndDecrypt(int* decryptedCount, int timeoutMs);

  // The fixed text of a certificate chain error value, appended to *text.
  static void CertErrorText(int32_t chainError, std::string* text);

  // A host text "name" or "name:port"; false (nothing changed) when it is not a plain host.
  bool SetHost(const std::string& hostText);
  // SetHost, then Connect; a host text that is not plain fails like a connection (3006).
  bool ConnectTo(const std::string& hostText);
  void SetHostName(const std::string& hostName) {
    m_hostName = hostName;
    m_hostHeader = hostName;
  }
  const std::string& GetHostName() const { return m_hostName; }
  void SetServiceId(const std::string& serviceId) { m_serviceId = serviceId; }
  const std::string& GetServiceId() const { return m_serviceId; }
  // The host port; 443 unless a simulator or test says otherwise.
  void SetPort(uint16_t port) { m_port = port; }
  std::string& ReceivedText() { return m_receivedText; }

  // --- Builders: each replaces the VXN request text ---
  // The prolog, the Request start tag and the ReqClientID block (parameters 4, 1 and 2).
  std::string BuildReqClientID(int clientRef) const;
  bool BuildTransactionRequest(const std::string& hostMessage, int clientRef);
  std::string BuildPostHeader(size_t documentLength, const std::string& host) const;
  bool BuildDiscoveryRequest();
  bool BuildPingRequest(int clientRef);
  const std::string& GetVxnRequest() const { return m_vxnRequest; }

  // --- Exchanges: send the VXN request text, wait, read the reply ---
  // Clears the awaiting-reply flag and runs ExchangeTransaction.
  bool SendTransaction();
  VxnResult ExchangeTransaction();
  VxnResult ExchangeDiscovery(std::string* url1, std::string* url2, std::string* url3, std::string* url4);
  VxnResult ExchangePing(int* transactionTimeMs);
  // The response wait: the length of the received text to evaluate, 0 when there is nothing to
  // evaluate, -1 when the wait failed. It ends early once more than kMaxResponseBytes came.
  int ReceiveResponse(int budgetMs);
  // The completeness rule (CVxnCompleteness) over the whole received text.
  bool IsResponseComplete() const;

  std::string GetPayload() const { return m_decodedPayload; }
  bool IsDatawireError() const { return m_datawireError; }
  bool IsAwaitingReply() const { return m_awaitingReply; }
  // The last exchange sent its request and got a response that it could not read as a reply:
  // an HTTP status other than 200, a missing Payload or a response too long to read (50048) or
  // an unrecognised status (50050).
  bool HasUnreadReply() const { return m_unreadReply; }

protected:
  // Sends the request, waits and checks the HTTP status, StatusCode and ReturnCode; true when
  // the exchange's own element is to be read, otherwise *result holds the failure.
  bool ExchangeCommon(bool transaction, VxnResult* result);
  VxnResult DatawireFailure(int32_t code);

  std::string m_serviceId;
  std::string m_receivedText;
  std::string m_hostHeader;
  std::string m_vxnRequest;
  std::string m_decodedPayload;
  bool m_datawireError = false;
  bool m_awaitingReply = false;
  bool m_unreadReply = false;
  uint16_t m_port = kDefaultPort;
};
