// CVornClient: the parameter download from the parameter portal. Over a verified TLS
// connection (CPortalTlsSocket) to the primary portal server, else the secondary, it answers the
// portal's challenge under the portal challenge key, sends the parameter request with a
// challenge of its own, checks that the portal answered that challenge under the same key, has
// the reply checked item by item (CParamDownloadResult) and stores the new set in g_ParamStore.
// It then sends the outcome ("OK" or its error text) and disconnects. The store changes only
// with a set that passed every check.
//
// Portal messages, both ways: "Content-Length: %d\r\n", "\r\n", then the payload, which is a
// run of KEY=VALUE items each ended by FS.
//
// The server names and the device identity come from the [portal] settings (PortalSettings.h);
// a download without device_id or machine_id fails at once with a text naming the key. On a
// failed download the last error text (CTcpClient::GetLastErrorText) says why; the caller shows
// it after "Parameter Load Failed - ". Texts shown never carry the client/server password
// (parameter 10) in clear.
//
// One object serves one download on one thread. It shares only g_CryptoService and
// g_ParamStore (each with its own lock) and the read-only TLS function table and credentials.
#pragma once

#include <string>
#include <vector>

#include "comms/portal/PortalSettings.h"
#include "comms/portal/PortalTlsSocket.h"

namespace platform {
class CSettings;
}

// Letters and digits unchanged, a blank as '+', every other byte as '%' and two lower-case hex
// digits.
std::string UrlEncode(const std::string& text);

// The text with the value of every parameter-10 item (the client/server password: the part after
// the fourth '|', or the whole value when it has fewer fields) overwritten by as many 'X' as it
// has characters. Items are found as the reply check reads them: a key up to the first '=' at
// the start of the text, after an FS or after a line feed, whose leading number is 10.
std::string MaskPortalPassword(const std::string& text);

// A received portal message taken apart.
class CVornResponse {
public:
  static constexpr int kAccepted = 200;

  CVornResponse() = default;
  virtual ~CVornResponse() = default;

  void Reset();
  // At least one header line and a non-empty body: status 200, body kept, true. Otherwise false
  // with status and body unchanged.
  bool Parse(const std::string& message);
  // Header lines (line feed ends a line, carriage returns dropped, empty lines skipped) up to
  // the first empty line; the body is everything after that line's line feed, unchanged. A last
  // line without a line feed counts as a header. Returns the number of header lines.
  int SplitHeaders(const std::string& message, std::vector<std::string>& headers, std::string& body) const;

  int GetStatus() const { return m_status; }
  const std::string& GetBody() const { return m_body; }

private:
  int m_status = 0;
  std::string m_body;
};

class CVornClient : public CPortalTlsSocket {
public:
  // The connect time-out per server and the budget of each message wait, in milliseconds.
  static constexpr int kConnectTimeoutMs = 10000;
  static constexpr int kMessageBudgetMs = 10000;

  // Takes the server names and the device identity from settings (null: platform::GetSettings()).
  CVornClient(platform::PSecurityFunctionTableA table, platform::CredHandle* credentials,
              const platform::CSettings* settings = nullptr);
  ~CVornClient() override;

  // The whole download: settings check, connect (primary, then secondary), exchange, outcome,
  // disconnect. True when a new parameter set was stored.
  bool DownloadParameters();
  // Challenge, request, reply, checks and store, on a connected client.
  bool ExchangeParameters();
  // The parameter request with the given challenge texts, framed into the framed message.
  bool BuildParametersRequest(const std::string& clientChallenge, const std::string& clientResponse);
  // The framed message becomes the header, the empty line and the payload; a payload shorter
  // than 2 characters is refused (false, framed message unchanged).
  bool FrameMessage(const std::string& payload);
  bool SendFramed(const std::string& payload);
  bool SendPending();
  // Receives one message into the receive buffer: its length, 0 when nothing arrived, -1 on a
  // channel error.
  int WaitForMessage();
  bool IsMessageComplete() const;

  // Set by the caller's download thread before and after DownloadParameters.
  bool GetDownloadSucceeded() const { return m_downloadSucceeded; }
  void SetDownloadSucceeded(bool succeeded) { m_downloadSucceeded = succeeded; }
  const std::string& GetFramedMessage() const { return m_framedMessage; }
  const std::string& GetReceiveBuffer() const { return m_receiveBuffer; }
  void SetReceiveBufferForTest(std::string text) { m_receiveBuffer = std::move(text); }

  // Shortens the message-wait budget for tests (0 restores it). The product never calls this.
  static void SetMessageBudgetForTest(int budgetMs);

private:
  // Connects to the server named by the setting `key`; false with the last error set.
  bool ConnectTo(const std::string& key, const std::string& value);
  // The wait failure's text: prefix, the transport's text, then its code in decimal.
  std::string TransportFailureText(const char* prefix) const;
  // Upper-case hex of the bytes after encryption under the portal challenge key.
  bool EncryptToHex(std::vector<unsigned char> bytes, std::string* hex);
  bool Fail(std::string text);

  bool m_downloadSucceeded = false;
  std::string m_primaryServer;
  std::string m_secondaryServer;
  std::string m_framedMessage;
  std::string m_receiveBuffer;
  std::string m_deviceId;
  std::string m_machineId;
};
