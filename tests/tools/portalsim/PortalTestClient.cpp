/*
 * Plays the client's part of a parameter download against the simulator. The bed prepares trust,
 * pass phrases and the TLS package; a client built on it connects, receives the framed challenge,
 * sends a request that answers it and receives the reply. Joining, framing and splitting are free
 * functions, so a test can alter the data between any two steps. A client keeps a reference to its
 * bed, so the bed must outlive it.
 */
#include "tests/tools/portalsim/PortalTestClient.h"

#include <gtest/gtest.h>

#include <cstring>

#include "comms/transport/TransportEvents.h"
#include "core/DateTime.h"
#include "core/HexConverter.h"
#include "platform/Tick.h"

namespace portaltest {

namespace {
constexpr char kFs = '\x1C';

// Empty parts are kept so that field positions hold: "a||b" at '|' gives "a", "" and "b", and an
// empty text gives one empty part.
std::vector<std::string> SplitAt(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t end; (end = text.find(separator, start)) != std::string::npos; start = end + 1)
    parts.push_back(text.substr(start, end - start));
  parts.push_back(text.substr(start));
  return parts;
}
}  // namespace

std::vector<CReplyItem> SplitReply(const std::string& payload) {
  std::vector<CReplyItem> items;
  std::vector<std::string> texts = SplitAt(payload, kFs);
  // FS ends each item, so "A=1<FS>B=2<FS>" splits into three parts, the last one empty.
  if (!texts.empty() && texts.back().empty()) texts.pop_back();
  for (const std::string& text : texts) {
    const size_t equals = text.find('=');
    // Text without '=' is dropped silently; a test notices it as a key that FindItem does not
    // find.
    if (equals == std::string::npos) continue;
    items.push_back({text.substr(0, equals), SplitAt(text.substr(equals + 1), '|')});
  }
  return items;
}

// The first item wins when a key occurs twice. The pointer refers into items, so it is valid for
// as long as that vector is left unchanged.
const CReplyItem* FindItem(const std::vector<CReplyItem>& items, const std::string& key) {
  for (const CReplyItem& item : items)
    if (item.key == key) return &item;
  return nullptr;
}

// The crypto service is built from the folder's path and the settings' address, so both members
// must stay declared before it.
CPortalTestBed::CPortalTestBed(const std::string& caFile)
    : m_crypto(nullptr, &m_cryptoSettings, m_folder.Path() + "/keys") {
  m_folder.Write("ca.pem", tlspeer::CTestPki::ChainPem({&Pki().Root(), &Pki().Intermediate()}));
  platform::GetSettings().Set("tls", "ca_file", caFile.empty() ? m_folder.File("ca.pem") : caFile);
  m_cryptoSettings.Set("crypto", "lane_passphrase", "the lanes' phrase");
  m_cryptoSettings.Set("crypto", "portal_passphrase", kPassPhrase);
  m_cryptoSettings.Set("crypto", "passphrase_even_add", std::to_string(kEvenAdd));
  m_cryptoSettings.Set("crypto", "passphrase_odd_add", std::to_string(kOddAdd));
  EXPECT_TRUE(m_crypto.StartCrypto());
  EXPECT_TRUE(m_sspi.Start());
  g_ValueLinkStopEvent.Reset();
}

CPortalTestBed::~CPortalTestBed() {
  m_crypto.StopCrypto();
  platform::GetSettings().Set("tls", "ca_file", "");
}

const tlspeer::CTestPki& CPortalTestBed::Pki() {
  // Built once and shared by all beds, so the pointer StartSimulator passes on stays valid for the
  // simulator's life.
  static const tlspeer::CTestPki pki("Portal Test Root");
  return pki;
}

// The two ids must equal DEVID and MACHINE_ID in GoodRequest.
portalsim::CPortalSimOptions CPortalTestBed::Options() {
  portalsim::CPortalSimOptions options;
  options.passPhrase = kPassPhrase;
  options.evenAdd = kEvenAdd;
  options.oddAdd = kOddAdd;
  options.expectedDeviceId = "DEV-0042";
  options.expectedMachineId = "BACKOFFICE-7";
  return options;
}

std::unique_ptr<portalsim::CPortalSimulator> CPortalTestBed::StartSimulator(portalsim::CPortalSimOptions options) {
  auto simulator = std::make_unique<portalsim::CPortalSimulator>(std::move(options), &Pki());
  std::string error;
  EXPECT_TRUE(simulator->Start(&error)) << error;
  return simulator;
}

std::string CPortalTestBed::Answer(const std::string& hex) {
  CHexConverter hexes;
  std::vector<unsigned char> bytes;
  // Two digits make a byte, "7F0A" giving 7F and 0A; an odd last digit is left out.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(hexes.HexPairToByte(hex[i], hex[i + 1]));
  auto length = static_cast<uint32_t>(bytes.size());
  EXPECT_TRUE(m_crypto.EncryptPortalChallenge(bytes.data(), length, length));
  return hexes.BytesToHex(length, bytes.data());
}

std::string CPortalTestBed::NewChallenge() {
  unsigned char bytes[16];
  EXPECT_TRUE(m_crypto.GenRandom(16, bytes));
  return CHexConverter().BytesToHex(16, bytes);
}

CPortalTestClient::CPortalTestClient(CPortalTestBed& bed)
    : m_bed(bed), m_socket(bed.Sspi().FunctionTable(), bed.Sspi().Credentials()) {}

CPortalTestClient::~CPortalTestClient() { Disconnect(); }

bool CPortalTestClient::Connect(uint16_t port, const std::string& host) { return m_socket.Connect(host, port, 10000); }

std::optional<std::pair<std::string, std::string>> CPortalTestClient::Receive(int timeoutMs, std::string* partial) {
  const uint32_t start = platform::GetTickCount();
  for (;;) {
    const size_t headerEnd = m_buffer.find("\r\n\r\n");
    if (headerEnd != std::string::npos) {
      const std::string header = m_buffer.substr(0, headerEnd + 4);
      const size_t at = header.find("Content-Length: ");
      // No Content-Length means an empty payload. The name with its colon and blank is 16
      // characters, and stoul stops at the CR.
      const size_t length = at == std::string::npos ? 0 : std::stoul(header.substr(at + 16));
      // With "Content-Length: 5" the header part is 21 bytes, so the message is whole at 26;
      // further bytes stay buffered for the next call.
      if (m_buffer.size() >= header.size() + length) {
        std::pair<std::string, std::string> message{header, m_buffer.substr(header.size(), length)};
        m_buffer.erase(0, header.size() + length);
        return message;
      }
    }
    // The limit covers the whole call, so each wait gets what is left of it.
    const auto elapsed = static_cast<int>(platform::TickElapsed(start, platform::GetTickCount()));
    int count = 0;
    const int result =
        elapsed < timeoutMs ? m_socket.ReceiveAndDecrypt(&count, &m_buffer, timeoutMs - elapsed) : kReceiveTimeout;
    if (result != kReceiveDone) {
      // The bytes also stay in m_buffer, so a later call can still complete the message.
      if (partial) *partial = m_buffer;
      return std::nullopt;
    }
  }
}

bool CPortalTestClient::SendRaw(const std::string& bytes) {
  return m_socket.EncryptSend(bytes.data(), static_cast<int>(bytes.size()));
}

bool CPortalTestClient::Send(const std::string& payload) { return SendRaw(Framed(payload)); }

void CPortalTestClient::Disconnect() { m_socket.Disconnect(); }

std::vector<std::pair<std::string, std::string>> CPortalTestClient::GoodRequest(const std::string& challenge) {
  m_clientChallenge = m_bed.NewChallenge();
  // A challenge of odd length is not whole hex pairs and gets an empty CR.
  return {{"REQ", "ORVO_PARAMETERS"},
          {"AVER", "5.04"},
          {"CC", m_clientChallenge},
          {"CR", challenge.size() % 2 == 0 ? m_bed.Answer(challenge) : std::string()},
          {"DEVID", "DEV-0042"},
          {"MACHINE_ID", "BACKOFFICE-7"},
          {"PVER", "3"},
          {"PHVER", "1"},
          {"SDT", CDateTime().FormatCompact()}};
}

// Values are not escaped, so one holding FS would be read as two items.
std::string JoinRequest(const std::vector<std::pair<std::string, std::string>>& items) {
  std::string payload;
  for (const auto& [key, value] : items) payload += key + "=" + value + kFs;
  return payload;
}

std::string Framed(const std::string& payload) {
  return "Content-Length: " + std::to_string(payload.size()) + "\r\n\r\n" + payload;
}

}  // namespace portaltest
