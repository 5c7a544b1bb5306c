// The fault and load suite's site: a working folder set up as a real site would be, with the
// bundled simulators and the server program running as child processes. datawire-sim plays the
// Datawire hosts with the ValueLink host emulator behind them, portal-sim hands out the merchant
// parameters (which name datawire-sim's hosts as the discovery hosts), portal-download stores
// them, and the server program (lane-server, or whichever program TESSGATE_FAULT_SERVER names)
// runs the real host path on a port the system picks. Everything listens on 127.0.0.1 only.
//
// Lanes are driven in this process through the lane client; the host emulator's balances and
// record are read through datawire-sim's control channel.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/TempFolder.h"
#include "tools/laneclient/LaneClient.h"

namespace fault {

using testsupport::CChild;

// One line of datawire-sim's "messages" listing.
struct CHostMessageLine {
  int number = 0;
  std::string type;      // "0704" for a reversal
  std::string response;  // the host's response code
  std::string text;      // the host message, FS shown as <FS>
};

// What one lane was told about one request.
struct CLaneOutcome {
  std::string card;
  int64_t amountMinor = 0;
  bool acknowledged = false;  // "Queued:..." came
  bool replied = false;       // a reply came after the acknowledgement
  bool approved = false;
  int code = -1;              // the reply's QVTXReturnCode
  std::string status;         // CmdStatus
  std::string text;           // TextResponse
  int64_t balanceMinor = -1;  // the balance the reply told, when it told one
  std::string error;          // what went wrong on the lane's side
};

class CFaultSite {
public:
  static constexpr int64_t kStartBalance = 10000;
  static constexpr int kLaneWaitMs = 45000;  // longer than the host's 35 s reply budget

  CFaultSite();
  ~CFaultSite();
  CFaultSite(const CFaultSite&) = delete;
  CFaultSite& operator=(const CFaultSite&) = delete;

  // Simulators, parameter download and the server; false with the reason in *error.
  bool Start(std::string* error);
  // The server program alone (after a kill, or with a shim in `environment`).
  bool StartServer(std::string* error, const std::vector<std::string>& environment = {});
  // The server program's command line and environment for this site (each runtime folder name
  // is a per-user runtime folder of its own, so desktop programs of other sites do not meet).
  std::vector<std::string> ServerCommand() const;
  std::vector<std::string> ServerEnvironment(const std::string& runtimeName) const;
  void KillServer() { m_server.Kill(); }
  int StopServer() { return m_server.Stop(30000); }
  CChild& Server() { return m_server; }
  int LanePort() const { return m_lanePort; }
  const std::string& Folder() const { return m_folder.Path(); }
  const laneclient::CLaneSecrets& Secrets() const { return m_secrets; }

  // One datawire-sim control command; its answer lines ("OK ..." first), empty when the channel
  // failed. `listing`: the answer is "OK n" and n lines.
  std::vector<std::string> Control(const std::string& command, bool listing = false);
  bool ControlOk(const std::string& command) {
    auto answer = Control(command);
    return !answer.empty() && answer[0].rfind("OK", 0) == 0;
  }
  int64_t Balance(const std::string& card);
  std::vector<CHostMessageLine> Messages();
  // Waits until the host emulator has seen `count` messages in all.
  bool WaitForMessages(size_t count, int timeoutMs);
  // The reversal messages the host got for a card.
  int ReversalsFor(const std::vector<CHostMessageLine>& messages, const std::string& card) const;
  // The daily log text of the server (every file in CORVANE_LOGS).
  std::string LogText() const;
  // How often the text is in the log from offset `from` on; waits until it is there `count`
  // times (false when the time ran out).
  size_t LoggedCount(const std::string& text, size_t from) const;
  bool WaitForLogged(const std::string& text, size_t count, size_t from, int timeoutMs) const;
  // Before Start: the merchant parameters skip the start-up discovery (parameter 11 "Y") and
  // the server's built-in hosts are datawire-sim's, so it starts while the hosts are down.
  void SkipStartUpDiscovery() { m_skipStartUpDiscovery = true; }

  // A connected, logged-in lane; nullptr (with *error) when it could not log in.
  std::unique_ptr<laneclient::CLaneClient> Lane(std::string* error);
  // One request on a logged-in lane: the acknowledgement, then the reply.
  CLaneOutcome Send(laneclient::CLaneClient& lane, const laneclient::CPairs& pairs);
  // A whole Sale (or Balance) from a fresh lane.
  CLaneOutcome Sale(const std::string& card, int64_t amountMinor);
  CLaneOutcome BalanceInquiry(const std::string& card);

private:
  bool StartSimulators(std::string* error);
  bool DownloadParameters(std::string* error);

  testsupport::CTempFolder m_folder;
  laneclient::CLaneSecrets m_secrets;
  CChild m_datawire;
  CChild m_server;
  int m_controlPort = -1;
  int m_hostPorts[2] = {-1, -1};
  int m_lanePort = -1;
  int m_invoice = 1000;
  bool m_skipStartUpDiscovery = false;
  std::mutex m_invoiceLock;
};

// The pairs of a gift-card request.
laneclient::CPairs RequestPairs(const std::string& tranCode, const std::string& card, int64_t amountMinor, int invoice);
// A card number of its own for lane `index` of a round.
std::string CardNumber(int round, int index);
// Runs fn(i) for i in [0, count) on `count` threads at once and waits for all.
void RunConcurrently(int count, const std::function<void(int)>& fn);

// What the suite tried and what was lost, printed when the program ends.
void Report(const std::string& line);
void PrintReport();

// The programs the suite runs (set by the build; TESSGATE_FAULT_SERVER replaces the server).
std::string ServerProgram();
std::string DiskFullShim();

}  // namespace fault
