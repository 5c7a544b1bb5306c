/*
 * Builds VXN requests as HTTP text, sends them over the TLS channel and reduces each reply to a
 * success flag and a code. The host and ServiceID must be set before a builder runs, because it
 * copies them into m_vxnRequest, and the builder must run before its exchange, which sends
 * whatever that text holds. ExchangeCommon makes the checks the exchanges share, then each one
 * reads its own element from m_receivedText. The awaiting-reply and unread-reply flags remain
 * readable afterwards, so a caller can tell whether the host may have acted on the request.
 */
#include "comms/datawire/DatawireClient.h"

#include <cstdlib>

#include "comms/datawire/DatawireErrorText.h"
#include "comms/datawire/VxnText.h"
#include "comms/tls/CertificateCheck.h"
#include "comms/tls/TlsClientParameters.h"
#include "comms/transport/HostTiming.h"
#include "core/TextHelpers.h"
#include "params/ParamStore.h"
#include "platform/Tick.h"

namespace {

// The fields are filled by position, so their order must follow CProfile: two message texts
// swapped here would still compile.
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
  CTlsClientParameters parameters = GetTlsClientParameters();
  int timeoutMs = IpConnectTimeoutMs(parameters);
  // Only the exact text "Y" turns the certificate check on; "y" or an empty value leaves it off.
  return ConnectChannel(m_hostName, m_port, timeoutMs, parameters.verifySslCertificate == "Y");
}

int CDatawireClient::ReceiveAndDecrypt(int* decryptedCount, int timeoutMs) {
  return ReceiveAndDecryptInto(decryptedCount, &m_receivedText, timeoutMs, kMaxResponseBytes);
}

void CDatawireClient::CertErrorText(int32_t chainError, std::string* text) {
  *text += CertificateErrorText(chainError);
}

// --- VXN requests ---

namespace {

constexpr char kCrLf[] = "\r\n";

struct SVxnIdentity {
  std::string datawireId, merchantId, altMerchantId;
};

SVxnIdentity ReadVxnIdentity() {
  // One copy of the map supplies all three values, so they belong to the same state of the
  // parameters. The order in the return must match the fields of SVxnIdentity, which are all
  // strings and would swap silently.
  const CParamMap params = g_ParamStore.GetParamSettings().GetParamMap();
  return {params.GetParamValue(PARAM_DATAWIRE_ID), params.GetParamValue(PARAM_MERCHANT_ID),
          params.GetParamValue(PARAM_ALTERNATE_MERCHANT_ID)};
}

// The StatusCode words the service uses, and their codes; any other word is 50050.
int32_t StatusCodeOf(const std::string& status) {
  static const struct {
    const char* word;
    int32_t code;
  } kStatuses[] = {{"AuthenticationError", 50013},
                   {"UnknownServiceID", 50040},
                   {"PackageWasStopped", 50049},
                   {"WrongSessionContext", 50006},
                   {"Timeout", 50011},
                   {"XMLError", 50041},
                   {"OtherError", 50050},
                   {"Retry", 50055},
                   {"Duplicated", 50056},
                   {"Failed", 50057},
                   {"AccessDenied", 50058},
                   {"InvalidMerchant", 50059},
                   {"NotFound", 50060}};
  // The match is exact and case-sensitive. "Timeout" gives 50011, for example, which
  // ReversalReason reduces to 11 and finds among the codes that need a reversal.
  for (const auto& row : kStatuses) {
    if (status == row.word) return row.code;
  }
  return CDatawireClient::kOtherError;
}

}  // namespace

bool CDatawireClient::SetHost(const std::string& hostText) {
  std::string name;
  uint16_t port = kDefaultPort;
  // The split goes into locals, so that a rejected text leaves the name, port and Host header of
  // the earlier host in step with each other.
  if (!SplitHostText(hostText, kDefaultPort, &name, &port)) return false;
  m_hostName = name;
  m_port = port;
  m_hostHeader = hostText;
  return true;
}

bool CDatawireClient::ConnectTo(const std::string& hostText) {
  if (!SetHost(hostText)) {
    SetLastError(kConnectFailed, "Host name is not a plain host or host:port");
    return false;
  }
  return Connect();
}

// Leaves the Request element open: the caller appends its own block and the closing tag. The
// reference is the STAN for a transaction and the fixed kPingClientRef for a ping.
std::string CDatawireClient::BuildReqClientID(int clientRef) const {
  const SVxnIdentity identity = ReadVxnIdentity();
  std::string text = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>") + kCrLf;
  text += std::string("<Request>") + kCrLf;
  text += std::string("\t<ReqClientID>") + kCrLf;
  text += "\t\t<DID>" + identity.datawireId + "</DID>" + kCrLf;
  text += std::string("\t\t<App>") + kApp + "</App>" + kCrLf;
  text += "\t\t<Auth>" + identity.merchantId + "|" + identity.altMerchantId + "</Auth>" + kCrLf;
  text += "\t\t<ClientRef>" + FormatClientRef(clientRef) + "</ClientRef>" + kCrLf;
  text += std::string("\t</ReqClientID>") + kCrLf;
  return text;
}

namespace {

// Header lines 2 to 6, shared by the POST and the discovery GET.
std::string CommonHeaderLines(const std::string& host) {
  std::string lines = std::string("User-Agent: ") + CDatawireClient::kUserAgent + kCrLf;
  lines += "Host: " + host + kCrLf;
  lines += std::string("Accept: */*") + kCrLf;
  lines += std::string("Connection: Keep-Alive") + kCrLf;
  lines += std::string("Cache-Control: no-cache") + kCrLf;
  // No blank line is added here, because the POST still has its Content-Length to append; each
  // caller ends the header itself.
  return lines;
}

}  // namespace

// The length must be the byte size of the finished document, so the builders complete the XML
// first and put the header in front last. A document of 300 bytes gives "Content-Length: 300".
std::string CDatawireClient::BuildPostHeader(size_t documentLength, const std::string& host) const {
  std::string header = "POST /x/" + m_serviceId + " HTTP/1.1" + kCrLf;
  header += CommonHeaderLines(host);
  header += "Content-Length: " + std::to_string(documentLength) + kCrLf;
  header += kCrLf;
  return header;
}

bool CDatawireClient::BuildTransactionRequest(const std::string& hostMessage, int clientRef) {
  std::string document = BuildReqClientID(clientRef);
  document += std::string("\t<Transaction>") + kCrLf;
  document += "\t\t<ServiceID>" + m_serviceId + "</ServiceID>" + kCrLf;
  // The host message is escaped to travel as element text; ExchangeTransaction applies VxnUnescape
  // to the Payload that comes back.
  document += "\t\t<Payload>" + VxnEscape(hostMessage) + "</Payload>" + kCrLf;
  document += std::string("\t</Transaction>") + kCrLf;
  document += std::string("</Request>") + kCrLf;
  m_vxnRequest = BuildPostHeader(document.size(), m_hostHeader) + document;
  return true;
}

bool CDatawireClient::BuildPingRequest(int clientRef) {
  std::string document = BuildReqClientID(clientRef);
  document += std::string("\t<Ping>") + kCrLf;
  document += "\t\t<ServiceID>" + m_serviceId + "</ServiceID>" + kCrLf;
  document += std::string("\t</Ping>") + kCrLf;
  document += std::string("</Request>") + kCrLf;
  m_vxnRequest = BuildPostHeader(document.size(), m_hostHeader) + document;
  return true;
}

bool CDatawireClient::BuildDiscoveryRequest() {
  std::string request = "GET /sd/" + m_serviceId + " HTTP/1.1" + kCrLf;
  request += CommonHeaderLines(m_hostHeader);
  // This GET has no body and so no Content-Length; the empty line ends the request.
  request += kCrLf;
  m_vxnRequest = request;
  return true;
}

// --- The response wait ---

int CDatawireClient::ReceiveResponse(int budgetMs) {
  // Text left from an earlier exchange would otherwise be evaluated as part of this reply.
  m_receivedText.clear();
  CVxnCompleteness completeness;
  uint32_t start = platform::GetTickCount();
  while (budgetMs > 0) {
    int decrypted = 0;
    const int result = ReceiveAndDecrypt(&decrypted, budgetMs);
    if (result == kReceiveDone) {
      // A receive stops soon after the bound, so a host that keeps sending is cut off there.
      if (m_receivedText.size() > kMaxResponseBytes) return static_cast<int>(m_receivedText.size());
      const bool complete = completeness.Read(m_receivedText);
      const uint32_t now = platform::GetTickCount();
      // The budget covers the whole wait, not each receive: with 35000 ms and a first receive of
      // 200 ms, the next one may take 34800 ms. Moving the start on keeps the same time from being
      // charged twice.
      budgetMs -= static_cast<int>(platform::TickElapsed(start, now));
      start = now;
      if (complete) return static_cast<int>(m_receivedText.size());
      continue;
    }
    // Nothing more came (the budget ran out, the host left or the worker stops), or the host
    // ended the session: a response read so far is evaluated, even when its last bytes came
    // in an earlier receive, so a reply the host sent is never thrown away.
    if (result == kReceiveTimeout || result == kReceivePeerClosed) return static_cast<int>(m_receivedText.size());
    return -1;
  }
  return static_cast<int>(m_receivedText.size());
}

bool CDatawireClient::IsResponseComplete() const { return CVxnCompleteness().Read(m_receivedText); }

// --- Exchanges ---

VxnResult CDatawireClient::DatawireFailure(int32_t code) {
  SetLastError(code, DatawireErrorText(code));
  m_datawireError = true;
  // Raw and full codes are brought to one scale for this test only, so 48 and 50048 both mark the
  // reply as unread. The code is stored and returned as it came.
  const int32_t row = code >= 1000 ? code : code + 50000;
  if (row == kBadResponse || row == kOtherError) m_unreadReply = true;
  return {false, code};
}

bool CDatawireClient::ExchangeCommon(bool transaction, VxnResult* result) {
  *result = {false, 0};
  m_decodedPayload.clear();
  m_unreadReply = false;
  if (!EncryptSend(m_vxnRequest.data(), static_cast<int>(m_vxnRequest.size()))) return false;
  // Set only after the send succeeded and cleared once reply bytes came. When the wait yields
  // nothing it stays set, and ReversalReason then treats the outcome as a time-out.
  if (transaction) m_awaitingReply = true;
  if (ReceiveResponse(GetHostTiming().responseBudgetMs) <= 0) return false;
  if (transaction) m_awaitingReply = false;
  // Checked before any parsing, because reading stopped at the limit and the text may end in the
  // middle of an element.
  if (m_receivedText.size() > kMaxResponseBytes) {
    *result = DatawireFailure(kBadResponse);
    return false;
  }

  int status = 0;
  // In "HTTP/1.1 200 OK" the three digits start at offset 9. A text without the prefix leaves the
  // status at 0, which is reported as -1 below.
  if (m_receivedText.compare(0, 5, "HTTP/") == 0) status = std::atoi(SafeMid(m_receivedText, 9, 3).c_str());
  if (status != 200) {
    m_unreadReply = true;
    // The status is appended to the present error text, for example " HTTP:503", and the result
    // keeps code 0 because the Datawire service named no error.
    SetLastErrorText(GetLastErrorText() + FormatText(" HTTP:%d", status == 0 ? -1 : status));
    return false;
  }
  const std::string statusCode = GetElementAttribute(m_receivedText, "Status", "StatusCode");
  if (statusCode != "OK") {
    *result = DatawireFailure(StatusCodeOf(statusCode));
    return false;
  }
  const int32_t returnCode = std::atoi(GetTagValue(m_receivedText, "ReturnCode").c_str());
  if (returnCode != 0) {
    *result = DatawireFailure(returnCode);
    return false;
  }
  return true;
}

bool CDatawireClient::SendTransaction() {
  // A flag left from an earlier transaction would make a failed send look like a request still
  // awaiting its reply.
  m_awaitingReply = false;
  return ExchangeTransaction().success;
}

VxnResult CDatawireClient::ExchangeTransaction() {
  VxnResult result;
  if (!ExchangeCommon(true, &result)) return result;
  const std::string payload = GetTagValue(m_receivedText, "Payload");
  // The checks before this passed, so the host may have processed the transaction; code 50048 also
  // sets the unread flag, which leads the caller to reverse a financial one.
  if (payload.empty()) return DatawireFailure(kBadResponse);
  m_decodedPayload = VxnUnescape(payload);
  return {true, 0};
}

VxnResult CDatawireClient::ExchangeDiscovery(std::string* url1, std::string* url2, std::string* url3,
                                             std::string* url4) {
  VxnResult result;
  if (!ExchangeCommon(false, &result)) return result;
  const std::vector<std::string> urls = DiscoveryUrls(m_receivedText);
  if (urls.empty()) return DatawireFailure(kBadResponse);
  std::string* out[] = {url1, url2, url3, url4};
  // Outputs beyond the number of URLs found are not written, so the caller passes empty strings
  // and skips those still empty. A fifth URL is ignored.
  for (size_t i = 0; i < urls.size() && i < 4; ++i) *out[i] = urls[i];
  return {true, 0};
}

VxnResult CDatawireClient::ExchangePing(int* transactionTimeMs) {
  VxnResult result;
  if (!ExchangeCommon(false, &result)) return result;
  *transactionTimeMs = std::atoi(GetTagValue(m_receivedText, "TransactionTimeMs").c_str());
  // atoi gives 0 for text that is not a number, so zero counts as a missing time and the ping
  // fails instead of earning a good score.
  if (*transactionTimeMs > 0) return {true, 0};
  return DatawireFailure(kBadResponse);
}
