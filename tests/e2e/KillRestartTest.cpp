// A kill -9 of the lane-server program at each moment of a Sale, and a restart in the same
// working folder: the host emulator's balance must come out right every time (a Sale the lane
// was told of is kept; one whose outcome the lane never got is reversed once).
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "tests/e2e/HostRoadSupport.h"
#include "tools/tlspeer/TestPki.h"
#include "tools/tlspeer/TlsTestServer.h"

extern char** environ;

namespace {

using namespace e2e;
using dwsim::CFault;
using dwsim::EKind;

// The lane-server program as a child process in a working folder.
class CLaneServerProcess {
public:
  explicit CLaneServerProcess(std::string folder) : m_folder(std::move(folder)) {}
  ~CLaneServerProcess() { Kill(SIGKILL); }

  // Starts it and reads its port from "listening on port N".
  bool Start() {
    int out[2];
    if (pipe(out) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string program = LANE_SERVER_PROGRAM;
    std::string flag = "--workdir";
    char* argv[] = {program.data(), flag.data(), m_folder.data(), nullptr};
    const int spawned = posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
      close(out[0]);
      return false;
    }
    std::string line;
    char c = 0;
    pollfd wait{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && poll(&wait, 1, kWaitMs) == 1 && read(out[0], &c, 1) == 1) line += c;
    close(out[0]);
    if (std::sscanf(line.c_str(), "listening on port %d", &m_port) != 1) return false;
    return true;
  }
  // Sends the signal and waits for the end; the exit status (or -1).
  int Kill(int signal) {
    if (m_pid <= 0) return -1;
    kill(m_pid, signal);
    int status = 0;
    waitpid(m_pid, &status, 0);
    m_pid = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  int Port() const { return m_port; }

private:
  std::string m_folder;
  pid_t m_pid = 0;
  int m_port = 0;
};

class KillRestart : public ::testing::Test {
protected:
  void SetUp() override {
    ResetSimulator();
    ASSERT_TRUE(Sim().WriteCaFile(m_folder.File("ca.pem")));
    m_folder.Write("tessgate.ini", IniText(m_folder.File("ca.pem")));
    m_folder.Write("MerchantParams.dat", MerchantParamsText(Sim().HostName(0), Sim().HostName(1)));
  }
  void TearDown() override {
    Sim().Release();
    ResetSimulator();
  }
  // A Sale sent on a fresh lane of the running program; the lane is left open.
  std::unique_ptr<laneclient::CLaneClient> SendSale(const std::string& card) {
    auto lane = LoggedInLane(m_server->Port());
    std::string error;
    EXPECT_TRUE(lane->SendRequest("KILL", SalePairs({{"AcctNo", card}, {"InvoiceNo", "77"}}), &error)) << error;
    return lane;
  }
  void Restart() {
    m_server = std::make_unique<CLaneServerProcess>(m_folder.Path());
    ASSERT_TRUE(m_server->Start());
  }

  testsupport::CTempFolder m_folder;
  std::unique_ptr<CLaneServerProcess> m_server;
};

TEST_F(KillRestart, AKillAtEachMomentOfASaleLeavesTheBalanceRight) {
  const std::string beforeSend = FreshCard(), delivered = FreshCard(), atHost = FreshCard(), notTaken = FreshCard();

  // Before the send: the built-in host (parameter 11) takes the connection but never answers
  // the TLS handshake, so the Sale is still in the server when it dies.
  {
    tlspeer::CTestPki pki;
    tlspeer::CTlsTestServer blackHole({pki.IssueLeaf({}), {pki.Intermediate()}});
    ASSERT_TRUE(blackHole.Start([](tlspeer::CTlsPeerConnection& peer) { peer.WaitForClientClose(kWaitMs); }));
    m_folder.Write("tessgate.ini", IniText(m_folder.File("ca.pem")) + "[datawire]\nprimary_host = 127.0.0.1:" +
                                       std::to_string(blackHole.Port()) + "\n");
    m_folder.Write("MerchantParams.dat", MerchantParamsText(Sim().HostName(0), Sim().HostName(1), "Y"));
    Restart();
    auto lane = SendSale(beforeSend);
    ASSERT_TRUE(WaitUntil([&] { return blackHole.Accepted() == 1; }));
    m_server->Kill(SIGKILL);
  }
  m_folder.Write("tessgate.ini", IniText(m_folder.File("ca.pem")));
  m_folder.Write("MerchantParams.dat", MerchantParamsText(Sim().HostName(0), Sim().HostName(1)));

  // After the approved reply reached the lane: the Sale stands.
  Restart();
  {
    auto lane = SendSale(delivered);
    laneclient::CLaneFrame ack, reply;
    ASSERT_TRUE(lane->ReadFrame(&ack));
    ASSERT_TRUE(lane->ReadFrame(&reply));
    laneclient::CCmdResult sale;
    ASSERT_TRUE(laneclient::ParseCmdResponse(reply.text, &sale));
    EXPECT_EQ(sale.status, "Approved");
    EXPECT_EQ(Sim().Host().Balance(delivered), 10000 - 100);
    // Once the next reply is here the session is past the Sale's delivery and what follows it.
    SReply balance = Transact(*lane, {{"TranCode", "Balance"}, {"AcctNo", delivered}, {"Purchase", ""}});
    EXPECT_EQ(balance.result.status, "Approved");
  }
  m_server->Kill(SIGKILL);

  // While the host holds the reply of a Sale it applied: reversed after the restart.
  Restart();
  CFault held;
  held.hold = true;
  Sim().QueueFault(EKind::Transaction, held);
  const size_t heldBefore = Sim().HeldCount();
  auto lane = SendSale(atHost);
  ASSERT_TRUE(Sim().WaitForHeld(heldBefore + 1, kWaitMs));
  EXPECT_EQ(Sim().Host().Balance(atHost), 10000 - 100);
  m_server->Kill(SIGKILL);
  Sim().Release();
  Restart();
  EXPECT_TRUE(WaitUntil([&] { return ReversalsOf(atHost) == 1; }));
  EXPECT_EQ(Sim().Host().Balance(atHost), 10000);

  // Before the host took the Sale: its stored reversal goes out and changes nothing there.
  held.reachHost = false;
  Sim().QueueFault(EKind::Transaction, held);
  const size_t heldNow = Sim().HeldCount();
  lane = SendSale(notTaken);
  ASSERT_TRUE(Sim().WaitForHeld(heldNow + 1, kWaitMs));
  m_server->Kill(SIGKILL);
  Sim().Release();
  Restart();
  EXPECT_TRUE(WaitUntil([&] { return ReversalsOf(notTaken) == 1; }));
  EXPECT_EQ(Sim().Host().Balance(notTaken), 10000);

  // The Sale that never left and the delivered one were never reversed through all of it.
  EXPECT_EQ(ReversalsOf(beforeSend), 0);
  EXPECT_EQ(Sim().Host().Balance(beforeSend), 10000);
  EXPECT_EQ(ReversalsOf(delivered), 0);
  EXPECT_EQ(Sim().Host().Balance(delivered), 10000 - 100);
  lane.reset();
  EXPECT_EQ(m_server->Kill(SIGTERM), 0);
}

}  // namespace
