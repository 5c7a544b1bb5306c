// A parameter portal for tests and for setting up a site: a TLS server on 127.0.0.1 (port
// picked by the system, certificate from the test CA with 127.0.0.1 and "localhost" as its
// names) that runs the portal's side of a parameter download on every connection, one after
// the other:
//   1. sends its challenge (16 random bytes as upper-case hex);
//   2. reads the parameter request and checks its framing and every item (REQ, AVER, CC, CR
//      under the portal challenge key, DEVID, MACHINE_ID, PVER, PHVER, SDT, in that order);
//   3. returns the 22 parameter items "n=name|type|min|max|value" and "500=...|answer", the
//      answer being the client's challenge encrypted under the same key; a request that is not
//      as it should be is answered with a "510" error item instead and recorded as a mismatch;
//   4. records the outcome message and whatever else the client sends until it disconnects.
// A fault, set before the client connects, makes the portal answer badly at one step.
//
// Thread-safe: the exchanges run on the server's own thread; setters take effect from the next
// connection, and the records can be read at any time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/portalsim/PortalChallengeKey.h"
#include "tools/portalsim/PortalMessage.h"
#include "tools/portalsim/PortalParameters.h"
#include "tools/tlspeer/TestPki.h"

namespace tlspeer {
class CTlsTestServer;
class CTlsPeerConnection;
}  // namespace tlspeer

namespace portalsim {

enum class EPortalFault {
  None,
  WrongItemCount,         // the item of `parameter` is left out: 21 parameter items
  WrongTypeCode,          // `parameter` carries another type code
  WrongMinLength,         // `parameter` carries its minimum length plus one
  WrongMaxLength,         // `parameter` carries its maximum length plus one
  BadValue,               // `parameter` carries `value`, or one its format refuses when empty
  WrongChallengeAnswer,   // the answer to the client's challenge has its first digit changed
  LowerCaseAnswer,        // the right answer, in lower-case hex
  PortalError,            // a "510" item whose fifth field is `text`
  OddChallenge,           // a challenge of 31 hex digits
  EmptyChallenge,         // the challenge message announces length 0 (no body)
  EmptyReply,             // the reply message announces length 0 (no body)
  HeaderlessReply,        // the reply's payload after an empty line alone (no length line)
  CutBeforeChallenge,     // the connection is closed right after the TLS handshake
  CutBeforeReply,         // closed once the request has arrived
  CutInsideReply,         // closed after the reply's header and half of its payload
  SilentBeforeChallenge,  // no challenge is sent; the portal only listens until the client leaves
  SilentBeforeReply,      // no reply is sent
  SilentInsideReply,      // the reply's header and half its payload, then nothing
};

struct CPortalFault {
  CPortalFault() = default;
  CPortalFault(EPortalFault kind, int parameter = 3, std::string value = {}, std::string text = "Merchant not on file")
      : kind(kind), parameter(parameter), value(std::move(value)), text(std::move(text)) {}

  EPortalFault kind = EPortalFault::None;
  int parameter = 3;
  std::string value;
  std::string text = "Merchant not on file";  // the portal's error text
};

// Fault names as the program takes them ("wrong-item-count", "cut-before-reply", ...).
const char* FaultName(EPortalFault kind);
std::optional<EPortalFault> FaultByName(const std::string& name);

struct CPortalSimOptions {
  // The portal challenge key's pass phrase and per-character constants.
  std::string passPhrase;
  unsigned evenAdd = 0;
  unsigned oddAdd = 0;
  // DEVID and MACHINE_ID the request must carry; empty: any non-empty value.
  std::string expectedDeviceId;
  std::string expectedMachineId;
  // How far SDT may lie from this machine's UTC clock; negative: only its form is checked.
  int sendTimeSkewSeconds = 600;
  // The wait for each client message, and how long a silent portal listens at most.
  int messageWaitMs = 10000;
  int silenceMs = 30000;
  // Names in the portal's certificate.
  std::vector<std::string> dnsNames{"localhost"};
  std::vector<std::string> ipNames{"127.0.0.1"};
  // The reply: raw text added after the parameter items (each item ended by FS), and whether
  // the FS after the last item is left off.
  std::string extraItems;
  bool omitFinalFs = false;
  // The portal's messages go out in TLS records of at most this many bytes (0: one record for
  // each message), so a client must put a message together from several records.
  size_t recordSize = 0;
};

// What happened on one connection.
struct CPortalExchange {
  bool handshakeDone = false;
  std::string challenge;                 // the challenge text sent ("" when none)
  std::vector<CFramedMessage> received;  // every message from the client, in order
  bool requestChecked = false;           // the first message was checked as the request
  CItems requestItems;                   // its items, in the order they came
  std::vector<std::string> mismatches;   // what was wrong with it; empty when nothing
  std::string expectedAnswer;            // the answer the portal owed to the client's CC
  std::string replyPayload;              // the reply's payload as sent ("" when none)
  bool clientClosed = false;             // the client ended the connection

  // The value of the request's first item with that key ("" when none).
  std::string RequestItem(const std::string& key) const;
  // The payload of the last message after the request (after the challenge when no request
  // was checked): the outcome. "" when none came.
  std::string Outcome() const;
};

class CPortalSimulator {
public:
  // pki null: the simulator makes a test CA of its own.
  explicit CPortalSimulator(CPortalSimOptions options, const tlspeer::CTestPki* pki = nullptr);
  ~CPortalSimulator();
  CPortalSimulator(const CPortalSimulator&) = delete;
  CPortalSimulator& operator=(const CPortalSimulator&) = delete;

  // Starts listening and serving; false (with *error) when it cannot.
  bool Start(std::string* error);
  // Stops serving: a running exchange ends at its next wait. Also done by the destructor.
  void Stop();
  uint16_t Port() const;
  // PEM of the test CA (root, then intermediate), for [tls] ca_file.
  std::string CaChainPem() const;

  void SetValues(const CParameterValues& values);
  void SetValue(int parameter, const std::string& value);
  void SetFault(const CPortalFault& fault);

  // Completed exchanges (the connection is over), oldest first.
  std::vector<CPortalExchange> Exchanges() const;
  // Waits until at least count exchanges are complete; false when the time ran out.
  bool WaitForExchanges(size_t count, int timeoutMs) const;

private:
  struct CSnapshot;
  void Serve(tlspeer::CTlsPeerConnection& connection);
  void RunExchange(tlspeer::CTlsPeerConnection& connection, const CSnapshot& setup, CPortalExchange* exchange);
  void CheckRequest(const CFramedMessage& request, CPortalExchange* exchange) const;
  std::string BuildReply(const CSnapshot& setup, const CPortalExchange& exchange) const;

  const CPortalSimOptions m_options;
  const CPortalChallengeKey m_key;
  std::unique_ptr<tlspeer::CTestPki> m_ownPki;
  const tlspeer::CTestPki* m_pki;

  mutable std::mutex m_lock;  // guards the three members below
  mutable std::condition_variable m_changed;
  CParameterValues m_values;
  CPortalFault m_fault;
  std::vector<CPortalExchange> m_exchanges;

  std::unique_ptr<tlspeer::CTlsTestServer> m_server;  // last: stopped before the rest goes
};

}  // namespace portalsim
