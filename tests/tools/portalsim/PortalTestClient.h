// The client's side of a parameter download, as small as a test needs: the server's own TLS
// channel to the simulator, messages framed "Content-Length: N\r\n\r\n" + payload, and the
// challenge answers computed by the server's crypto service under the portal pass phrase. A
// test builds the request item by item, so it can also send one that is wrong.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "comms/portal/PortalTlsSocket.h"
#include "comms/tls/SspiInterface.h"
#include "core/CryptoService.h"
#include "platform/Settings.h"
#include "tests/support/TempFolder.h"
#include "tools/portalsim/PortalSimulator.h"
#include "tools/tlspeer/TestPki.h"

namespace portaltest {

inline constexpr char kPassPhrase[] = "portal phrase \xFB with a wrap";
inline constexpr unsigned kEvenAdd = 5;
inline constexpr unsigned kOddAdd = 11;

// A reply item split into its '|' fields (fields[0] is field 1).
struct CReplyItem {
  std::string key;
  std::vector<std::string> fields;
};
std::vector<CReplyItem> SplitReply(const std::string& payload);
const CReplyItem* FindItem(const std::vector<CReplyItem>& items, const std::string& key);

// Trusts the shared test CA (or the CA file given), starts the TLS package and a crypto service
// holding the portal pass phrase. One per test.
class CPortalTestBed {
public:
  explicit CPortalTestBed(const std::string& caFile = std::string());
  ~CPortalTestBed();

  static const tlspeer::CTestPki& Pki();
  static portalsim::CPortalSimOptions Options();
  // A started simulator on the shared CA.
  std::unique_ptr<portalsim::CPortalSimulator> StartSimulator(portalsim::CPortalSimOptions options = Options());

  CSspiInterface& Sspi() { return m_sspi; }
  // Upper-case hex of the bytes of hex text encrypted under the service's portal key.
  std::string Answer(const std::string& hex);
  // 16 random bytes in upper-case hex.
  std::string NewChallenge();

private:
  testsupport::CTempFolder m_folder;
  platform::CSettings m_cryptoSettings;
  CCryptoService m_crypto;
  CSspiInterface m_sspi;
};

class CPortalTestClient {
public:
  explicit CPortalTestClient(CPortalTestBed& bed);
  ~CPortalTestClient();

  bool Connect(uint16_t port, const std::string& host = "localhost");
  std::string LastError() const { return m_socket.GetLastErrorText(); }
  // The next whole message within the time: its header part and payload. nullopt when nothing
  // whole arrived (the wait ran out or the portal left); *partial then holds what did.
  std::optional<std::pair<std::string, std::string>> Receive(int timeoutMs, std::string* partial = nullptr);
  bool SendRaw(const std::string& bytes);
  bool Send(const std::string& payload);
  void Disconnect();

  // The request items as the client must send them, answering the given challenge.
  std::vector<std::pair<std::string, std::string>> GoodRequest(const std::string& challenge);
  // The client challenge of the last GoodRequest and the answer the portal owes to it.
  const std::string& ClientChallenge() const { return m_clientChallenge; }
  std::string ExpectedAnswer() { return m_bed.Answer(m_clientChallenge); }

private:
  CPortalTestBed& m_bed;
  CPortalTlsSocket m_socket;
  std::string m_buffer;
  std::string m_clientChallenge;
};

// key=value items each followed by FS.
std::string JoinRequest(const std::vector<std::pair<std::string, std::string>>& items);
// "Content-Length: N\r\n\r\n" + payload.
std::string Framed(const std::string& payload);

}  // namespace portaltest
