#include "comms/portal/VornClient.h"

#include <atomic>
#include <climits>
#include <cstdio>

#include "core/CryptoService.h"
#include "core/DateTime.h"
#include "core/HexConverter.h"
#include "core/ProgramIdentity.h"
#include "core/TextHelpers.h"
#include "params/ParamDownload.h"
#include "params/ParamStore.h"
#include "platform/Settings.h"
#include "platform/Tick.h"

namespace {

// The program's version text; the request carries its last four characters.
constexpr char kContentLengthHeader[] = "CONTENT-LENGTH:";
constexpr size_t kContentLengthHeaderSize = sizeof(kContentLengthHeader) - 1;
constexpr uint32_t kClientChallengeBytes = 16;
// Announced lengths are read up to this value; anything longer can never arrive in full.
constexpr long kLongestAnnouncedLength = INT_MAX;

std::atomic<int> g_messageBudgetForTest{0};

int MessageBudgetMs() {
  const int overridden = g_messageBudgetForTest.load();
  return overridden > 0 ? overridden : CVornClient::kMessageBudgetMs;
}

// Calls fn(line, nextLineStart) for every line-feed-ended line, carriage returns dropped, until
// fn returns true; returns whether it did. The text after the last line feed is not visited.
template <typename Fn>
bool ForEachLine(const std::string& text, Fn fn) {
  size_t start = 0;
  for (;;) {
    const size_t lineFeed = text.find('\n', start);
    if (lineFeed == std::string::npos) return false;
    std::string line;
    for (size_t i = start; i < lineFeed; ++i)
      if (text[i] != '\r') line += text[i];
    if (fn(line, lineFeed + 1)) return true;
    start = lineFeed + 1;
  }
}

bool IsLengthLine(const std::string& line) {
  if (line.empty() || (line[0] != 'c' && line[0] != 'C') || line.size() < kContentLengthHeaderSize) return false;
  for (size_t i = 0; i < kContentLengthHeaderSize; ++i) {
    char c = line[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != kContentLengthHeader[i]) return false;
  }
  return true;
}

// The length of a length line: from one character after the colon (that character is skipped
// whatever it is), blanks skipped, then the decimal digits; 0 when there are none.
long AnnouncedLength(const std::string& line) {
  size_t i = kContentLengthHeaderSize + 1;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  long length = 0;
  for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
    length = length * 10 + (line[i] - '0');
    if (length > kLongestAnnouncedLength) return kLongestAnnouncedLength;
  }
  return length;
}

// The parameter number of a reply item's key as the reply check reads it: white space skipped,
// an optional sign, then digits (0 when there are none).
long ItemNumber(const std::string& text, size_t begin, size_t end) {
  size_t i = begin;
  while (i < end && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < end && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long number = 0;
  for (; i < end && text[i] >= '0' && text[i] <= '9'; ++i) {
    number = number * 10 + (text[i] - '0');
    if (number > INT_MAX) return -1;  // out of range: not parameter 10
  }
  return negative ? -number : number;
}

}  // namespace

std::string UrlEncode(const std::string& text) {
  std::string encoded;
  encoded.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9')) {
      encoded += c;
    } else if (byte == ' ') {
      encoded += '+';
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof(escaped), "%%%02x", byte);
      encoded += escaped;
    }
  }
  return encoded;
}

std::string MaskPortalPassword(const std::string& text) {
  std::string masked = text;
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find(FS, start);
    if (end == std::string::npos) end = text.size();
    // An item begins at the start of the text, after an FS, or after a line feed (the first
    // item of a body follows the headers' empty line).
    for (size_t itemStart = start; itemStart < end;) {
      const size_t equals = text.find('=', itemStart);
      if (equals != std::string::npos && equals < end &&
          ItemNumber(text, itemStart, equals) == PARAM_CLIENT_SERVER_PASSWORD) {
        size_t valueStart = equals + 1;
        size_t field = valueStart;
        int bars = 0;
        while (bars < 4 && field < end) {
          const size_t bar = text.find('|', field);
          if (bar == std::string::npos || bar >= end) break;
          ++bars;
          field = bar + 1;
        }
        if (bars == 4) valueStart = field;
        for (size_t i = valueStart; i < end; ++i) masked[i] = 'X';
        break;  // the rest of this item is masked already
      }
      const size_t lineFeed = text.find('\n', itemStart);
      if (lineFeed == std::string::npos || lineFeed >= end) break;
      itemStart = lineFeed + 1;
    }
    start = end + 1;
  }
  return masked;
}

void CVornResponse::Reset() {
  m_status = 0;
  m_body.clear();
}

int CVornResponse::SplitHeaders(const std::string& message, std::vector<std::string>& headers,
                                std::string& body) const {
  headers.clear();
  body.clear();
  size_t rest = 0;
  const bool sawEmptyLine = ForEachLine(message, [&](const std::string& line, size_t next) {
    rest = next;
    if (line.empty()) return true;
    headers.push_back(line);
    return false;
  });
  if (sawEmptyLine) {
    body = message.substr(rest);
  } else {
    std::string last;
    for (size_t i = rest; i < message.size(); ++i)
      if (message[i] != '\r') last += message[i];
    if (!last.empty()) headers.push_back(last);
  }
  return static_cast<int>(headers.size());
}

bool CVornResponse::Parse(const std::string& message) {
  std::vector<std::string> headers;
  std::string body;
  if (SplitHeaders(message, headers, body) < 1 || body.empty()) return false;
  m_status = kAccepted;
  m_body = std::move(body);
  return true;
}

CVornClient::CVornClient(platform::PSecurityFunctionTableA table, platform::CredHandle* credentials,
                         const platform::CSettings* settings)
    : CPortalTlsSocket(table, credentials) {
  const platform::CSettings& source = settings ? *settings : platform::GetSettings();
  m_primaryServer = source.GetOr(kPortalSettingsSection, kPortalPrimaryServerKey, "");
  m_secondaryServer = source.GetOr(kPortalSettingsSection, kPortalSecondaryServerKey, "");
  m_deviceId = source.GetOr(kPortalSettingsSection, kPortalDeviceIdKey, "");
  m_machineId = source.GetOr(kPortalSettingsSection, kPortalMachineIdKey, "");
}

CVornClient::~CVornClient() = default;

void CVornClient::SetMessageBudgetForTest(int budgetMs) { g_messageBudgetForTest = budgetMs; }

bool CVornClient::Fail(std::string text) {
  SetLastErrorText(std::move(text));
  return false;
}

std::string CVornClient::TransportFailureText(const char* prefix) const {
  return prefix + GetLastErrorText() + std::to_string(GetLastError());
}

bool CVornClient::ConnectTo(const std::string& key, const std::string& value) {
  CPortalServer server;
  std::string error;
  if (!ParsePortalServer(key, value, &server, &error)) return Fail(error);
  // The certificate is checked against the host name alone.
  return Connect(server.host, server.port, kConnectTimeoutMs);
}

bool CVornClient::DownloadParameters() {
  // Settings first: a download that cannot be made fails before anything goes out.
  const std::pair<const char*, const std::string*> required[] = {
      {kPortalPrimaryServerKey, &m_primaryServer},
      {kPortalDeviceIdKey, &m_deviceId},
      {kPortalMachineIdKey, &m_machineId},
  };
  for (const auto& [key, value] : required)
    if (value->empty()) return Fail(MissingPortalSettingText(key));
  std::string error;
  CPortalServer unused;
  if (!ParsePortalServer(kPortalPrimaryServerKey, m_primaryServer, &unused, &error) ||
      (!m_secondaryServer.empty() &&
       !ParsePortalServer(kPortalSecondaryServerKey, m_secondaryServer, &unused, &error))) {
    return Fail(error);
  }

  if (!ConnectTo(kPortalPrimaryServerKey, m_primaryServer) &&
      (m_secondaryServer.empty() || !ConnectTo(kPortalSecondaryServerKey, m_secondaryServer))) {
    return false;
  }
  const bool stored = ExchangeParameters();
  // The outcome goes to the portal; a failure to send it, or to close, must not hide why the
  // download failed.
  const int code = GetLastError();
  const std::string text = GetLastErrorText();
  SendFramed(stored ? "OK" : text);
  Disconnect();
  SetLastError(code, text);
  return stored;
}

bool CVornClient::EncryptToHex(std::vector<unsigned char> bytes, std::string* hex) {
  auto length = static_cast<uint32_t>(bytes.size());
  if (!g_CryptoService.EncryptPortalChallenge(bytes.data(), length, length)) return false;
  *hex = CHexConverter().BytesToHex(length, bytes.data());
  return true;
}

bool CVornClient::ExchangeParameters() {
  if (WaitForMessage() <= 0) {
    const std::string text = TransportFailureText("Wait Message 1 Failed - ");
    SendFramed(text);
    return Fail(text);
  }
  CVornResponse response;
  if (!response.Parse(m_receiveBuffer)) {
    return Fail("Unable to Parse 1 - " + UrlEncode(MaskPortalPassword(m_receiveBuffer)));
  }

  // Our answer to the portal's challenge (none for a challenge of odd length).
  std::string clientResponse;
  const std::string& challenge = response.GetBody();
  if (challenge.size() % 2 == 0) {
    const CHexConverter hex;
    std::vector<unsigned char> bytes;
    bytes.reserve(challenge.size() / 2);
    for (size_t i = 0; i < challenge.size(); i += 2) bytes.push_back(hex.HexPairToByte(challenge[i], challenge[i + 1]));
    if (!EncryptToHex(std::move(bytes), &clientResponse)) return Fail("Unable to answer the portal challenge!");
  }

  // Our own challenge and the answer the portal must give to it.
  std::vector<unsigned char> clientBytes(kClientChallengeBytes);
  if (!g_CryptoService.GenRandom(kClientChallengeBytes, clientBytes.data())) {
    return Fail("Unable to create the client challenge!");
  }
  const std::string clientChallenge = CHexConverter().BytesToHex(kClientChallengeBytes, clientBytes.data());
  std::string expectedAnswer;
  if (!EncryptToHex(std::move(clientBytes), &expectedAnswer)) return Fail("Unable to create the client challenge!");

  BuildParametersRequest(clientChallenge, clientResponse);
  if (!SendPending()) return Fail(TransportFailureText("Send Message 1 Failed - "));
  if (WaitForMessage() <= 0) return Fail(TransportFailureText("Wait Message 2 Failed - "));
  response.Reset();
  if (!response.Parse(m_receiveBuffer)) {
    return Fail("Unable to Parse 2 - " + UrlEncode(MaskPortalPassword(m_receiveBuffer)));
  }

  CParamDownloadResult result;
  CParamMap params;
  const bool checked = result.ParseParamDownload(response.GetBody(), params);
  if (result.GetAnswer() != expectedAnswer) return Fail("Parms: Challenge Verification Failed!");
  if (!result.GetError().empty()) return Fail("Error(VORN): " + result.GetError());
  if (!checked) return Fail("Parameter Parsing Error: " + result.GetMessage());

  CParamSettings settings;
  settings.SetParamMap(params);
  if (!g_ParamStore.StoreParamSettings(settings)) return Fail("Unable to Store Param Settings!");
  return true;
}

bool CVornClient::BuildParametersRequest(const std::string& clientChallenge, const std::string& clientResponse) {
  const std::string version = kVersionText;
  const std::pair<const char*, std::string> items[] = {
      {"REQ", "ORVO_PARAMETERS"},
      {"AVER", version.substr(version.size() - 4)},
      {"CC", clientChallenge},
      {"CR", clientResponse},
      {"DEVID", m_deviceId},
      {"MACHINE_ID", m_machineId},
      {"PVER", "3"},
      {"PHVER", "1"},
      {"SDT", CDateTime().FormatCompact()},
  };
  std::string payload;
  for (const auto& [key, value] : items) payload += std::string(key) + "=" + value + FS;
  return FrameMessage(payload);
}

bool CVornClient::FrameMessage(const std::string& payload) {
  if (payload.size() < 2) return false;
  m_framedMessage = "Content-Length: " + std::to_string(payload.size()) + "\r\n\r\n" + payload;
  return true;
}

bool CVornClient::SendFramed(const std::string& payload) {
  if (!FrameMessage(payload)) return false;
  return SendPending();
}

bool CVornClient::SendPending() {
  return EncryptSend(m_framedMessage.data(), static_cast<int>(m_framedMessage.size()));
}

int CVornClient::WaitForMessage() {
  m_receiveBuffer.clear();
  const auto length = [this] {
    return m_receiveBuffer.size() > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(m_receiveBuffer.size());
  };
  int64_t budget = MessageBudgetMs();
  while (budget > 0) {
    const uint32_t start = platform::GetTickCount();
    int decrypted = 0;
    const int result = ReceiveAndDecrypt(&decrypted, &m_receiveBuffer, static_cast<int>(budget));
    const int64_t elapsed = platform::TickElapsed(start, platform::GetTickCount());
    switch (result) {
      case kReceiveDone:
        budget -= elapsed;
        if (IsMessageComplete()) return length();
        break;
      case kReceiveTimeout:
        // The wait ran to the end of the budget: a message cut off there is taken as it is.
        // Earlier (the peer left, the stop event was set) nothing counts as received.
        return elapsed >= budget ? length() : 0;
      case kReceivePeerClosed:
        return decrypted > 0 ? length() : 0;
      default:
        return -1;
    }
  }
  return length();
}

bool CVornClient::IsMessageComplete() const {
  long announced = 0;
  return ForEachLine(m_receiveBuffer, [&](const std::string& line, size_t next) {
    if (!line.empty()) {
      if (IsLengthLine(line)) announced = AnnouncedLength(line);
      return false;
    }
    return announced <= 0 || m_receiveBuffer.size() - next == static_cast<size_t>(announced);
  });
}
