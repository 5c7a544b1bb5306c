// The fault and load suite: the real server program between real lanes and the Datawire
// simulator, under the faults an unattended site meets. Each test sets up a site of its own,
// drives lanes at it, breaks something, and then holds the host emulator's balances against what
// the lanes were told: a financial transaction whose lane was not told "Approved" must leave the
// card as it was (reversed once when it reached the host), an approved one must have moved it by
// its amount, and no reversal may reach the host more than twice. Every test reports what it
// tried and what was lost; the report is printed at the end.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "tests/fault/FaultSite.h"
#include "tests/support/LoopbackListener.h"

namespace fault {
namespace {

constexpr int kLanes = 50;

// Holds every card's outcome against the host: returns how many were lost (a card whose balance
// disagrees with what its lane was told) and the most reversal sends any card saw.
struct CLedger {
  std::map<std::string, int64_t> expected;  // card -> balance the host must show
  int uncertain = 0;                        // financial transactions not approved
  int approved = 0;
};

void Expect(CLedger& ledger, const CLaneOutcome& outcome) {
  int64_t& balance = ledger.expected.try_emplace(outcome.card, CFaultSite::kStartBalance).first->second;
  if (outcome.approved) {
    balance -= outcome.amountMinor;
    ++ledger.approved;
    if (outcome.balanceMinor >= 0) {
      EXPECT_EQ(outcome.balanceMinor, balance) << "told balance of " << outcome.card;
    }
  } else {
    ++ledger.uncertain;
  }
}

struct CAudit {
  int lost = 0;
  int maxSends = 0;
  int reversed = 0;  // cards that saw at least one reversal
};

CAudit Audit(CFaultSite& site, const CLedger& ledger) {
  CAudit audit;
  const auto messages = site.Messages();
  for (const auto& [card, balance] : ledger.expected) {
    const int64_t actual = site.Balance(card);
    const int sends = site.ReversalsFor(messages, card);
    if (actual != balance) {
      ++audit.lost;
      ADD_FAILURE() << "card " << card << ": host balance " << actual << ", lanes were told " << balance;
    }
    EXPECT_LE(sends, 2) << "reversal of " << card << " sent more than twice";
    audit.maxSends = std::max(audit.maxSends, sends);
    if (sends > 0) ++audit.reversed;
  }
  return audit;
}

std::string Summary(const CLedger& ledger, const CAudit& audit) {
  return std::to_string(ledger.approved) + " approved, " + std::to_string(ledger.uncertain) + " not approved, " +
         std::to_string(audit.reversed) + " reversed on the host (at most " + std::to_string(audit.maxSends) +
         " sends each), lost " + std::to_string(audit.lost);
}

class FaultSuite : public ::testing::Test {
protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(m_site.Start(&error)) << error;
    // A server that never asks datawire-sim for its hosts does not run the host path at all.
    if (!m_site.ControlOk("wait requests 1 2000")) {
      GTEST_SKIP() << ServerProgram() << " runs no ValueLink worker (no service discovery reached the simulator)";
    }
  }

  void TearDown() override {
    if (!HasFailure()) return;
    // What the server logged, for the failure's reader.
    const std::string log = m_site.LogText();
    std::printf("---- server log (last 6000 characters)\n%s\n----\n",
                log.substr(log.size() > 600000 ? log.size() - 600000 : 0).c_str());
  }

  // Sends one Sale from each of `count` lanes at once while `whileRunning` runs on this thread.
  std::vector<CLaneOutcome> ConcurrentSales(int round, int count, int64_t amount,
                                            const std::function<void()>& whileRunning = {}) {
    std::vector<CLaneOutcome> outcomes(static_cast<size_t>(count));
    std::thread lanes([&] {
      RunConcurrently(count,
                      [&](int i) { outcomes[static_cast<size_t>(i)] = m_site.Sale(CardNumber(round, i), amount); });
    });
    if (whileRunning) whileRunning();
    lanes.join();
    return outcomes;
  }

  // Stops the server in order, so every reversal it owes has been sent or stored.
  void StopServer() { EXPECT_EQ(m_site.StopServer(), 0) << "the server did not end cleanly"; }

  CFaultSite m_site;
};

std::string WithoutCarriageReturns(std::string text) {
  std::erase(text, '\r');
  return text;
}

TEST_F(FaultSuite, OneServerPerWorkingFolder) {
  const pid_t first = m_site.Server().Pid();
  const std::string settingsBefore = testsupport::ReadFileBytes(m_site.Folder() + "/tessgate.ini");
  const std::string paramsBefore = testsupport::ReadFileBytes(m_site.Folder() + "/MerchantParams.dat");
  const size_t logBefore = m_site.LogText().size();

  // A second server on the folder in use (with a runtime folder of its own, so only the
  // folder's lock can refuse it) ends at once, says which process holds the folder, and
  // changes no file there.
  CChild second;
  const std::string secondErr = m_site.Folder() + "/second-server.err";
  ASSERT_TRUE(second.Start(m_site.ServerCommand(), secondErr, m_site.ServerEnvironment("run-second")));
  EXPECT_NE(second.Wait(30000), 0);
  const std::string said = testsupport::ReadFileBytes(secondErr);
  EXPECT_NE(said.find("is in use by another Tessgate server (process id " + std::to_string(first) + ")"),
            std::string::npos)
      << said;
  EXPECT_EQ(testsupport::ReadFileBytes(m_site.Folder() + "/tessgate.ini"), settingsBefore);
  EXPECT_EQ(testsupport::ReadFileBytes(m_site.Folder() + "/MerchantParams.dat"), paramsBefore);
  EXPECT_EQ(m_site.LogText().find("Server Startup", logBefore), std::string::npos);
  EXPECT_EQ(m_site.LogText().find("is in use by another Tessgate server", logBefore), std::string::npos)
      << "the refused server wrote into the running server's log";

  // The first keeps serving.
  EXPECT_TRUE(m_site.Sale(CardNumber(90, 1), 100).approved);

  // A server of another site, on a folder of its own, runs beside it.
  CFaultSite other;
  std::string error;
  ASSERT_TRUE(other.Start(&error)) << error;
  EXPECT_TRUE(other.Sale(CardNumber(90, 2), 100).approved);
  EXPECT_TRUE(m_site.Sale(CardNumber(90, 3), 100).approved);

  // The kernel drops the lock with its holder: after a kill -9 a new server takes the folder.
  m_site.KillServer();
  ASSERT_TRUE(m_site.StartServer(&error)) << error;
  EXPECT_TRUE(m_site.Sale(CardNumber(90, 4), 100).approved);
  StopServer();
  Report(std::string("one server per working folder: a second one on the folder was refused, ") +
         "a site of its own ran beside it, and the folder was taken again after a kill -9");
}

// A start that a setting of the site stops says which setting, in which file, and why: after the
// program's own box text on standard error (lane-server's boxes, and the window's on the
// offscreen platform), and in the site's log. The site starts again once the setting is mended.
TEST_F(FaultSuite, AStartStoppedByASettingNamesTheSettingTheFileAndTheReason) {
  StopServer();
  const std::string folder = m_site.Folder();
  const std::string iniPath = folder + "/tessgate.ini";
  const std::string ini = testsupport::ReadFileBytes(iniPath);
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = ini;
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  const auto write = [](const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  };

  // A listener of another program on the port the site names.
  testsupport::CLoopbackListener holder;
  ASSERT_GT(holder.Port(), 0);
  const std::string busyPort = std::to_string(holder.Port());

  const std::string sspiText = "Could Not Start SSPI \r\nEnsure that 128 bit encryption is installed.- FATAL Error!!";
  const bool window = std::filesystem::path(ServerProgram()).filename() == "tessgate";
  write(folder + "/no-cert.pem", "not a certificate\n");
  const struct {
    const char* what;
    bool ends;           // the program ends (lane-server always does)
    std::string ini;     // the settings file for the start ("" : none)
    std::string said;    // what standard error holds
    std::string logged;  // what the log holds
  } cases[] = {
      {"ca_file missing", true, replaced("ca_file = ca.pem", "ca_file = missing-ca.pem"),
       sspiText + "\r\n[tls] ca_file in " + iniPath + " names " + folder + "/missing-ca.pem, which does not exist.",
       "[tls] ca_file in " + iniPath + " names " + folder + "/missing-ca.pem, which does not exist."},
      {"ca_file without a certificate", true, replaced("ca_file = ca.pem", "ca_file = no-cert.pem"),
       sspiText + "\r\n[tls] ca_file in " + iniPath + " names " + folder + "/no-cert.pem, which holds no certificate",
       "[tls] ca_file in " + iniPath + " names " + folder + "/no-cert.pem, which holds no certificate"},
      {"lane port in use", false, replaced("port = 0", "port = " + busyPort),
       "Failed to start TCP/IP Server(" + busyPort + ")!\r\n[lanes] port " + busyPort + " (set in " + iniPath +
           ") is in use by another program.",
       "[lanes] port " + busyPort + " (set in " + iniPath + ") is in use by another program."},
      {"no tessgate.ini", true, "",
       "No tessgate.ini in " + folder + ".\r\n" +
           "The settings file holds the pass phrases the lanes and the portal share: write one as README.md's "
           "\"Pointing the program at a real site\" shows, or run ./run.sh for a demo site.",
       "No tessgate.ini in " + folder + ". The settings file holds"},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // lane-server prints a box's text as it is; the window's standard-error boxes end lines
    // with LF alone.
    const std::string said = WithoutCarriageReturns(c.said);
    if (c.ini.empty()) {
      std::filesystem::remove(iniPath);
    } else {
      write(iniPath, c.ini);
    }
    const size_t logMark = m_site.LogText().size();
    const std::string errFile = folder + "/refused-" + std::to_string(++run) + ".err";
    CChild server;
    ASSERT_TRUE(server.Start(m_site.ServerCommand(), errFile, m_site.ServerEnvironment("run")));
    if (c.ends || !window) {
      EXPECT_NE(server.Wait(60000), 0);
    } else {
      // The window stays up, offline, when its interfaces do not start.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (WithoutCarriageReturns(testsupport::ReadFileBytes(errFile)).find(said) == std::string::npos &&
             !server.OutputEnded() && std::chrono::steady_clock::now() < deadline) {
        server.WaitForLine("never printed", 50);
      }
      server.Stop(30000);
    }
    EXPECT_NE(WithoutCarriageReturns(testsupport::ReadFileBytes(errFile)).find(said), std::string::npos)
        << testsupport::ReadFileBytes(errFile);
    std::string log;
    for (const auto logDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         std::chrono::steady_clock::now() < logDeadline;) {
      log = m_site.LogText();
      if (log.find(c.logged, logMark) != std::string::npos) break;
      server.WaitForLine("never printed", 20);
    }
    EXPECT_NE(log.find(c.logged, logMark), std::string::npos) << log.substr(std::min(logMark, log.size()));
  }
  holder.Close();

  // Mended, the site serves again.
  write(iniPath, ini);
  std::string error;
  ASSERT_TRUE(m_site.StartServer(&error)) << error;
  EXPECT_TRUE(m_site.Sale(CardNumber(91, 1), 100).approved);
  StopServer();
  Report(
      "start-up refusals: a missing or certificate-less [tls] ca_file, a lane port in use and a missing "
      "tessgate.ini each named the setting, the file and the reason on standard error and in the log");
}

TEST_F(FaultSuite, HostSilenceUnderFiftyLanesReversesEverySaleOnce) {
  ASSERT_TRUE(m_site.ControlOk("fault transaction silence"));
  const auto outcomes = ConcurrentSales(1, kLanes, 125, [&] {
    EXPECT_TRUE(m_site.ControlOk("wait transactions " + std::to_string(kLanes) + " 60000"));
    // The Sales are at the host and will never be answered; their reversals will be.
    EXPECT_TRUE(m_site.ControlOk("clear"));
  });
  CLedger ledger;
  for (const CLaneOutcome& outcome : outcomes) {
    EXPECT_TRUE(outcome.acknowledged) << outcome.card << ": " << outcome.error;
    EXPECT_TRUE(outcome.replied) << outcome.card << ": " << outcome.error;
    EXPECT_FALSE(outcome.approved) << outcome.card;
    Expect(ledger, outcome);
  }
  EXPECT_TRUE(m_site.WaitForMessages(2 * kLanes, 60000)) << "not every silent Sale was reversed";
  StopServer();
  const CAudit audit = Audit(m_site, ledger);
  EXPECT_EQ(audit.reversed, kLanes);
  Report("host silence, " + std::to_string(kLanes) + " concurrent lanes: " + Summary(ledger, audit));
}

TEST_F(FaultSuite, EveryReversalCausingDatawireCodeUnderFiftyLanes) {
  // Raw and 50000-based forms; the reply is held until every lane's Sale is at the host, so
  // the reversals meet a healthy host.
  const std::vector<int> codes = {8, 50008, 50011, 50201, 50203, 50204, 50205, 50206, 50405, 50505};
  CLedger ledger;
  size_t messages = 0;
  int round = 10;
  for (const int code : codes) {
    ASSERT_TRUE(m_site.ControlOk("fault transaction return " + std::to_string(code) + " hold"));
    const auto outcomes = ConcurrentSales(++round, kLanes, 200, [&] {
      EXPECT_TRUE(m_site.ControlOk("wait held " + std::to_string(kLanes) + " 60000")) << "code " << code;
      EXPECT_TRUE(m_site.ControlOk("clear"));
      EXPECT_TRUE(m_site.ControlOk("release"));
    });
    for (const CLaneOutcome& outcome : outcomes) {
      EXPECT_TRUE(outcome.replied) << "code " << code << " " << outcome.card << ": " << outcome.error;
      EXPECT_FALSE(outcome.approved) << "code " << code << " " << outcome.card;
      Expect(ledger, outcome);
    }
    messages += 2 * kLanes;
    EXPECT_TRUE(m_site.WaitForMessages(messages, 60000)) << "code " << code << ": not every Sale was reversed";
  }
  StopServer();
  const CAudit audit = Audit(m_site, ledger);
  EXPECT_EQ(audit.reversed, static_cast<int>(codes.size()) * kLanes);
  Report("Datawire codes 8, 50008, 50011, 50201, 50203-50206, 50405, 50505, " + std::to_string(kLanes) +
         " concurrent lanes each: " + Summary(ledger, audit));
}

TEST_F(FaultSuite, KillNineWithTransactionsAndReversalsInFlightLosesNothing) {
  CLedger ledger;
  // Approved before the crash: the lanes were told, the host must keep them.
  for (const CLaneOutcome& outcome : ConcurrentSales(30, 10, 300)) {
    EXPECT_TRUE(outcome.approved) << outcome.card << ": " << outcome.error << outcome.text;
    Expect(ledger, outcome);
  }
  // In flight at the crash: at the host, the reply held.
  constexpr int kInFlight = 20;
  ASSERT_TRUE(m_site.ControlOk("fault transaction hold"));
  const auto inFlight = ConcurrentSales(31, kInFlight, 400, [&] {
    EXPECT_TRUE(m_site.ControlOk("wait held " + std::to_string(kInFlight) + " 60000"));
    m_site.KillServer();
  });
  for (const CLaneOutcome& outcome : inFlight) {
    EXPECT_FALSE(outcome.replied) << outcome.card;
    Expect(ledger, outcome);
  }
  EXPECT_TRUE(m_site.ControlOk("release"));  // the replies go nowhere; the reversals stay held
  std::string error;
  ASSERT_TRUE(m_site.StartServer(&error)) << error;
  // The restarted server reverses the Sales it never settled; kill it again while those
  // reversals are at the host with their replies held.
  EXPECT_TRUE(m_site.ControlOk("wait held " + std::to_string(kInFlight) + " 60000")) << "reversals after a restart";
  m_site.KillServer();
  EXPECT_TRUE(m_site.ControlOk("clear"));
  EXPECT_TRUE(m_site.ControlOk("release"));
  ASSERT_TRUE(m_site.StartServer(&error)) << error;
  // Each reversal that was in flight at the second crash is sent once more: its second attempt.
  EXPECT_TRUE(m_site.WaitForMessages(10 + kInFlight + 2 * kInFlight, 60000)) << "second attempts after the restart";
  // Service carries on after the crashes.
  const CLaneOutcome after = m_site.Sale(CardNumber(32, 0), 500);
  EXPECT_TRUE(after.approved) << after.error << after.text;
  Expect(ledger, after);
  StopServer();
  const CAudit audit = Audit(m_site, ledger);
  EXPECT_EQ(audit.reversed, kInFlight);
  Report("kill -9 with " + std::to_string(kInFlight) +
         " Sales in flight, restart, kill -9 with their reversals in "
         "flight, restart: " +
         Summary(ledger, audit));
}

TEST_F(FaultSuite, AReversalThatFailsIsSentOnceMoreAndNoMore) {
  // The Sales fail with a reversal-causing code; the first send of each reversal fails the same
  // way before it reaches the host, so only the second send can undo the Sale.
  constexpr int kCount = 20;
  ASSERT_TRUE(m_site.ControlOk("fault transaction return 50008 hold"));
  const auto outcomes = ConcurrentSales(35, kCount, 275, [&] {
    EXPECT_TRUE(m_site.ControlOk("wait held " + std::to_string(kCount) + " 60000"));
    // Every first send of a reversal is held too and then fails before reaching the host; only
    // once all of them are in does the fault go, so no second send can meet it.
    EXPECT_TRUE(m_site.ControlOk("fault transaction return 50008 nohost hold"));
    EXPECT_TRUE(m_site.ControlOk("release"));
    EXPECT_TRUE(m_site.ControlOk("wait held " + std::to_string(kCount) + " 60000"));
    EXPECT_TRUE(m_site.ControlOk("clear"));
    EXPECT_TRUE(m_site.ControlOk("release"));
  });
  CLedger ledger;
  for (const CLaneOutcome& outcome : outcomes) {
    EXPECT_FALSE(outcome.approved) << outcome.card;
    Expect(ledger, outcome);
  }
  // The Sales and the second sends reach the host; the first sends never did.
  EXPECT_TRUE(m_site.WaitForMessages(2 * kCount, 60000)) << "the second sends did not come";
  EXPECT_TRUE(m_site.ControlOk("wait requests " + std::to_string(3 * kCount) + " 60000"));
  StopServer();
  const CAudit audit = Audit(m_site, ledger);
  EXPECT_EQ(audit.reversed, kCount);
  int transactions = 0;
  for (const std::string& line : m_site.Control("requests", true)) {
    if (line.find(" kind=transaction") != std::string::npos) ++transactions;
  }
  EXPECT_EQ(transactions, 3 * kCount) << "each Sale once and each reversal exactly twice";
  Report("reversals whose first send fails (50008, host not reached), " + std::to_string(kCount) + " lanes, " +
         std::to_string(transactions) + " VXN transactions in all: " + Summary(ledger, audit));
}

// How a lane leaves after its acknowledgement, before the reply comes.
enum class EDeparture { Reset, Close, HalfClose };

TEST_F(FaultSuite, LanesThatLeaveBeforeTheirReplyAreReversed) {
  const struct {
    EDeparture how;
    const char* name;
  } cases[] = {{EDeparture::Reset, "reset"}, {EDeparture::Close, "close"}, {EDeparture::HalfClose, "shutdown"}};
  CLedger ledger;
  size_t messages = 0;
  int round = 40;
  constexpr int kCount = 10;
  for (const auto& departure : cases) {
    ASSERT_TRUE(m_site.ControlOk("fault transaction hold"));
    ++round;
    std::atomic<int> acknowledged{0};
    std::thread lanes([&] {
      RunConcurrently(kCount, [&](int i) {
        std::string error;
        auto lane = m_site.Lane(&error);
        ASSERT_TRUE(lane) << error;
        CLaneOutcome outcome;
        outcome.card = CardNumber(round, i);
        outcome.amountMinor = 250;
        ASSERT_TRUE(
            lane->SendRequest("LANE01", RequestPairs("Sale", outcome.card, 250, 5000 + round * 100 + i), &error));
        laneclient::CLaneFrame ack;
        ASSERT_TRUE(lane->ReadFrame(&ack));
        ASSERT_NE(ack.text.find("Queued:"), std::string::npos);
        ++acknowledged;
        if (departure.how == EDeparture::Reset) {
          linger hard{1, 0};
          ::setsockopt(lane->Socket(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
          lane->Close();
        } else if (departure.how == EDeparture::Close) {
          lane->Close();
        } else {
          ::shutdown(lane->Socket(), SHUT_RDWR);
        }
      });
    });
    EXPECT_TRUE(m_site.ControlOk("wait held " + std::to_string(kCount) + " 60000"));
    lanes.join();
    EXPECT_EQ(acknowledged.load(), kCount);
    EXPECT_TRUE(m_site.ControlOk("clear"));
    EXPECT_TRUE(m_site.ControlOk("release"));
    for (int i = 0; i < kCount; ++i) {
      CLaneOutcome told;  // nothing reached the lane
      told.card = CardNumber(round, i);
      told.amountMinor = 250;
      Expect(ledger, told);
    }
    messages += 2 * kCount;
    EXPECT_TRUE(m_site.WaitForMessages(messages, 60000)) << departure.name << ": undelivered approvals not reversed";
  }
  StopServer();
  const CAudit audit = Audit(m_site, ledger);
  Report("lanes leaving before their reply (reset, close, shutdown; 10 each): " + Summary(ledger, audit));
}

// The Datawire hosts refuse every connection for a while, just as several approved Sales turn
// out undeliverable (their lanes left): every reversal fails before it reaches the host, try
// after try, and must wait for the hosts instead of being given up; once they are back each Sale
// is reversed exactly once, also when the server is restarted while they still refuse. The site
// skips the start-up discovery (parameter 11), so the server can start while the hosts are down.
class HostOutage : public FaultSuite {
protected:
  void SetUp() override {
    std::string error;
    m_site.SkipStartUpDiscovery();
    ASSERT_TRUE(m_site.Start(&error)) << error;
  }

  void RunOutage(int round, bool restartWhileRefused) {
    constexpr int kCount = 6;
    constexpr char kHolding[] = "Holding Reversal (Attempt# 1)";
    ASSERT_TRUE(m_site.ControlOk("fault transaction hold"));
    std::thread lanes([&] {
      RunConcurrently(kCount, [&](int i) {
        std::string error;
        auto lane = m_site.Lane(&error);
        ASSERT_TRUE(lane) << error;
        ASSERT_TRUE(lane->SendRequest("LANE01", RequestPairs("Sale", CardNumber(round, i), 350, 7000 + i), &error));
        laneclient::CLaneFrame ack;
        ASSERT_TRUE(lane->ReadFrame(&ack));
        ASSERT_NE(ack.text.find("Queued:"), std::string::npos);
        lane->Close();  // gone before the approval comes
      });
    });
    EXPECT_TRUE(m_site.ControlOk("wait held " + std::to_string(kCount) + " 60000"));
    lanes.join();
    size_t mark = m_site.LogText().size();
    ASSERT_TRUE(m_site.ControlOk("refuse 0 on"));
    ASSERT_TRUE(m_site.ControlOk("refuse 1 on"));
    EXPECT_TRUE(m_site.ControlOk("clear"));
    EXPECT_TRUE(m_site.ControlOk("release"));  // approved, and nobody to tell
    CLedger ledger;
    for (int i = 0; i < kCount; ++i) {
      CLaneOutcome told;
      told.card = CardNumber(round, i);
      told.amountMinor = 350;
      Expect(ledger, told);
    }
    EXPECT_TRUE(m_site.WaitForLogged(kHolding, kCount, mark, 60000)) << "every reversal waits for the hosts";
    // Three tries each (two connections per try) while the hosts refuse: more than the two
    // attempts a reversal has.
    EXPECT_TRUE(m_site.WaitForLogged("ValueLink/Datawire/Connect ERROR-> [", 3 * kCount, mark, 60000));
    if (restartWhileRefused) {
      StopServer();
      mark = m_site.LogText().size();
      std::string error;
      ASSERT_TRUE(m_site.StartServer(&error)) << error;
      EXPECT_TRUE(m_site.WaitForLogged(kHolding, kCount, mark, 60000)) << "waiting again after the restart";
    }
    EXPECT_EQ(m_site.Messages().size(), static_cast<size_t>(kCount)) << "no reversal reached the host yet";
    ASSERT_TRUE(m_site.ControlOk("refuse 0 off"));
    ASSERT_TRUE(m_site.ControlOk("refuse 1 off"));
    EXPECT_TRUE(m_site.WaitForMessages(2 * kCount, 90000)) << "not every reversal went out once the hosts were back";
    StopServer();
    const CAudit audit = Audit(m_site, ledger);
    EXPECT_EQ(audit.reversed, kCount);
    EXPECT_EQ(audit.maxSends, 1);
    Report("Datawire hosts refusing connections after " + std::to_string(kCount) + " undeliverable approvals, then " +
           "back" + (restartWhileRefused ? ", server restarted while refused" : "") + ": " + Summary(ledger, audit));
  }
};

TEST_F(HostOutage, ReversalsWaitForRefusingHostsAndGoOutOnceTheyAreBack) { RunOutage(60, false); }

TEST_F(HostOutage, ReversalsWaitAcrossARestartWhileTheHostsRefuse) { RunOutage(61, true); }

TEST_F(FaultSuite, TwoHundredAndMoreConnections) {
  // Every lane is greeted; past the limit of 200 the login is answered 2006 and the lane let go.
  constexpr int kHeld = 205;
  std::vector<std::unique_ptr<laneclient::CLaneClient>> lanes;
  int verified = 0, refused = 0;
  for (int i = 0; i < kHeld; ++i) {
    auto lane = std::make_unique<laneclient::CLaneClient>();
    lane->SetTimeoutMs(20000);
    std::string error;
    ASSERT_TRUE(lane->Connect("127.0.0.1", static_cast<uint16_t>(m_site.LanePort()), &error)) << error;
    ASSERT_TRUE(lane->ReadGreeting(&error)) << "connection " << i << ": " << error;
    bool nonceOk = false;
    const int code = lane->Login(m_site.Secrets(), &nonceOk, &error);
    if (code == 2000) {
      ++verified;
      lanes.push_back(std::move(lane));
    } else {
      EXPECT_EQ(code, 2006) << "connection " << i << ": " << error;
      ++refused;
    }
  }
  EXPECT_EQ(verified, 200);
  EXPECT_EQ(refused, kHeld - 200);
  // The held lanes transact; once some leave, new lanes are served.
  CLedger ledger;
  const CLaneOutcome held = m_site.Send(*lanes.front(), RequestPairs("Sale", CardNumber(50, 1), 100, 9001));
  EXPECT_TRUE(held.approved) << held.error << held.text;
  Expect(ledger, held);
  std::string error;
  EXPECT_EQ(m_site.Lane(&error), nullptr) << "a 201st lane logged in";
  lanes.resize(150);
  // The server notices the departures on its own time; a new lane is served once it has.
  CLaneOutcome sale;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!sale.approved && std::chrono::steady_clock::now() < deadline) {
    sale = m_site.Sale(CardNumber(50, 0), 100);
    if (!sale.approved && sale.error.find("2006") == std::string::npos) break;
  }
  EXPECT_TRUE(sale.approved) << sale.error << sale.text;
  Expect(ledger, sale);
  lanes.clear();
  StopServer();
  const CAudit audit = Audit(m_site, ledger);
  Report(std::to_string(kHeld) + " connections at once: " + std::to_string(verified) + " logged in, " +
         std::to_string(refused) + " refused over the limit; after 50 left a new lane was served; " +
         Summary(ledger, audit));
}

// A raw TCP connection on the lane port.
int RawConnection(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(FaultSuite, GarbageAndHalfOpenConnectionsDoNotStopService) {
  std::mt19937 random(20261219);
  std::vector<int> sockets;
  const auto garbage = [&](size_t size) {
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random() & 0xff);
    return bytes;
  };
  // Random bytes, random bytes in a frame's clothing, silent connections, a half-sent frame
  // followed by a half close, and logged-in lanes that send broken envelopes.
  for (int i = 0; i < 20; ++i) {
    const int fd = RawConnection(m_site.LanePort());
    ASSERT_GE(fd, 0);
    const std::string bytes = i % 2 == 0 ? garbage(64 + i * 97)
                                         : "\x1c"
                                           "1" +
                                               garbage(200) + "\x03";
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    sockets.push_back(fd);
  }
  for (int i = 0; i < 20; ++i) sockets.push_back(RawConnection(m_site.LanePort()));
  for (int i = 0; i < 10; ++i) {
    const int fd = RawConnection(m_site.LanePort());
    const std::string half =
        "\x1c"
        "1\x02" +
        garbage(30);
    ::send(fd, half.data(), half.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    sockets.push_back(fd);
  }
  std::vector<std::unique_ptr<laneclient::CLaneClient>> broken;
  for (int i = 0; i < 10; ++i) {
    std::string error;
    auto lane = m_site.Lane(&error);
    ASSERT_TRUE(lane) << error;
    lane->SendRaw(
        "\x1c"
        "1" +
        garbage(500) + "\x03");
    broken.push_back(std::move(lane));
  }
  // Service goes on beside them.
  CLedger ledger;
  for (const CLaneOutcome& outcome : ConcurrentSales(60, 20, 150)) {
    EXPECT_TRUE(outcome.approved) << outcome.error << outcome.text;
    Expect(ledger, outcome);
  }
  const CLaneOutcome balance = m_site.BalanceInquiry(CardNumber(60, 0));
  EXPECT_TRUE(balance.approved) << balance.error << balance.text;
  EXPECT_EQ(balance.balanceMinor, CFaultSite::kStartBalance - 150);
  for (int fd : sockets) {
    if (fd >= 0) ::close(fd);
  }
  broken.clear();
  EXPECT_TRUE(m_site.Server().Running());
  StopServer();
  const CAudit audit = Audit(m_site, ledger);
  Report("60 garbage, silent and half-closed connections and 10 broken envelopes beside 20 lanes: " +
         Summary(ledger, audit));
}

// A sanitized server takes the interposer only when told that its runtime need not come first.
std::string AsanOptionsWithPreload() {
  const char* options = std::getenv("ASAN_OPTIONS");
  return std::string("ASAN_OPTIONS=") + (options != nullptr ? std::string(options) + ":" : "") +
         "verify_asan_link_order=0";
}

// The disk of the working folder fills and empties while the server runs: the interposer makes
// every write to a regular file fail with ENOSPC while the flag file exists.
TEST_F(FaultSuite, FullDiskRefusesFinancialsKeepsBalancesAndReversals) {
  const std::string flag =
      m_site.Folder() + "/../" + std::filesystem::path(m_site.Folder()).filename().string() + ".diskfull";
  const std::vector<std::string> shim{"LD_PRELOAD=" + DiskFullShim(), "TESSGATE_DISKFULL_FLAG=" + flag,
                                      AsanOptionsWithPreload()};
  const auto fill = [&] { std::ofstream(flag).put('x'); };
  const auto empty = [&] { std::filesystem::remove(flag); };
  struct CFlagGuard {
    std::function<void()> drop;
    ~CFlagGuard() { drop(); }
  } guard{empty};
  m_site.KillServer();
  std::string error;
  ASSERT_TRUE(m_site.StartServer(&error, shim)) << error;

  CLedger ledger;
  constexpr int kHeld = 5;
  // Stored before the disk fills: Sales at the host whose replies are held.
  ASSERT_TRUE(m_site.ControlOk("fault transaction hold"));
  const auto stored = ConcurrentSales(70, kHeld, 300, [&] {
    EXPECT_TRUE(m_site.ControlOk("wait held " + std::to_string(kHeld) + " 60000"));
    fill();
    EXPECT_TRUE(m_site.ControlOk("clear"));
    // While the disk is full: a Sale is refused before it leaves, a Balance is answered.
    const CLaneOutcome refused = m_site.Sale(CardNumber(71, 0), 100);
    EXPECT_FALSE(refused.approved) << refused.text;
    EXPECT_TRUE(refused.replied) << refused.error;
    EXPECT_EQ(refused.code, 4003) << refused.text;
    EXPECT_NE(refused.text.find("Reversal store cannot be written"), std::string::npos) << refused.text;
    Expect(ledger, refused);
    const CLaneOutcome balance = m_site.BalanceInquiry(CardNumber(71, 0));
    EXPECT_TRUE(balance.approved) << balance.error << balance.text;
    EXPECT_EQ(balance.balanceMinor, CFaultSite::kStartBalance);
    // The crash comes while the disk is full; their reversals were on the disk before it filled.
    m_site.KillServer();
  });
  for (const CLaneOutcome& outcome : stored) Expect(ledger, outcome);
  EXPECT_TRUE(m_site.ControlOk("release"));
  empty();
  ASSERT_TRUE(m_site.StartServer(&error, shim)) << error;
  const size_t afterRestart = kHeld + 1 + kHeld;  // the Sales, the Balance, their reversals
  EXPECT_TRUE(m_site.WaitForMessages(afterRestart, 60000)) << "reversals stored before the disk filled";

  // Reversals that arise while the disk is full still go out.
  ASSERT_TRUE(m_site.ControlOk("fault transaction return 50008 hold"));
  const auto uncertain = ConcurrentSales(72, kHeld, 350, [&] {
    EXPECT_TRUE(m_site.ControlOk("wait held " + std::to_string(kHeld) + " 60000"));
    fill();
    EXPECT_TRUE(m_site.ControlOk("clear"));
    EXPECT_TRUE(m_site.ControlOk("release"));
  });
  for (const CLaneOutcome& outcome : uncertain) {
    EXPECT_FALSE(outcome.approved);
    Expect(ledger, outcome);
  }
  EXPECT_TRUE(m_site.WaitForMessages(afterRestart + 2 * kHeld, 60000)) << "reversals while the disk is full";
  EXPECT_TRUE(m_site.Server().Running());

  // Space returns and the server is stopped at once, inside the store's back-off: the stop
  // writes the settled reversals, so the next run sends none of them again.
  empty();
  StopServer();
  const size_t beforeRestart = m_site.Messages().size();
  ASSERT_TRUE(m_site.StartServer(&error, shim)) << error;
  // Sales are served again, and nothing was sent again ahead of this one.
  const CLaneOutcome resumed = m_site.Sale(CardNumber(73, 0), 450);
  EXPECT_TRUE(resumed.approved) << resumed.error << resumed.text;
  Expect(ledger, resumed);
  EXPECT_EQ(m_site.Messages().size(), beforeRestart + 1) << "only the new Sale reached the host";
  const auto messages = m_site.Messages();
  for (const CLaneOutcome& outcome : uncertain) {
    EXPECT_EQ(m_site.ReversalsFor(messages, outcome.card), 1) << "reversal of " << outcome.card << " sent again";
  }

  // The disk is still full at the stop: the stop cannot write what happened since, and the
  // exit status says so; the reversal it could not record goes out once more, not a third time.
  ASSERT_TRUE(m_site.ControlOk("fault transaction return 50008 hold"));
  const auto last = ConcurrentSales(74, 1, 500, [&] {
    EXPECT_TRUE(m_site.ControlOk("wait held 1 60000"));
    fill();
    EXPECT_TRUE(m_site.ControlOk("clear"));
    EXPECT_TRUE(m_site.ControlOk("release"));
  });
  Expect(ledger, last[0]);
  EXPECT_TRUE(m_site.WaitForMessages(beforeRestart + 3, 60000)) << "the Sale and its reversal";
  EXPECT_EQ(m_site.StopServer(), 1) << "a stop that could not write the reversal store";
  empty();
  ASSERT_TRUE(m_site.StartServer(&error, shim)) << error;
  EXPECT_TRUE(m_site.WaitForMessages(beforeRestart + 4, 60000)) << "the reversal the stop could not record";
  StopServer();
  // The log dropped what came while the disk was full and carried on once it had room.
  const std::string log = m_site.LogText();
  EXPECT_NE(log.rfind("Server Shutdown"), std::string::npos);
  EXPECT_GT(log.rfind("Server Shutdown"), log.rfind("Server Startup")) << "the last run's log stopped at the full disk";
  const CAudit audit = Audit(m_site, ledger);
  EXPECT_EQ(audit.reversed, 2 * kHeld + 1);
  EXPECT_EQ(m_site.ReversalsFor(m_site.Messages(), last[0].card), 2);
  Report("full disk: a Sale refused, a Balance answered, " + std::to_string(kHeld) +
         " stored reversals kept through a kill -9, " + std::to_string(kHeld) +
         " reversals sent while full and none again after a stop right after the disk emptied, a stop on a full "
         "disk ended with status 1: " +
         Summary(ledger, audit));
}

}  // namespace
}  // namespace fault

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  fault::PrintReport();
  return status;
}
