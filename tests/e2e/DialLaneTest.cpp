// Lane Sales over the dial-up path end to end: the lane server restarted with transport method
// 2 (dial only) or 1 (IP with dial backup) and COM port 1 pointed through the [serial] settings
// at the modem simulator, whose dial host answers with the same ValueLink host emulator as the
// Datawire simulator. A dial-only Sale is approved and moves the balance once; a Sale whose call
// drops after the host took it is reversed exactly once; with method 1 a Sale that Datawire
// refuses goes over the modem, and the next one follows it there while the call is up.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "comms/dial/DialBackup.h"
#include "comms/transport/TransportEvents.h"
#include "engine/TranQueue.h"
#include "params/ParamSettings.h"
#include "tests/e2e/LaneServerEnvironment.h"
#include "tools/modemsim/ModemSimulator.h"

namespace {

using e2e::CLaneServerEnvironment;
using e2e::WaitUntil;

bool QueuesEmpty() { return g_TranQueue.GetCount() == 0 && g_ReversalQueue.GetCount() == 0; }

// Sends one Sale from a fresh lane and returns its reply (after the "Queued" acknowledgement).
laneclient::CLaneFrame SaleReply(const std::string& trace, const std::string& amount) {
  auto lane = e2e::LoggedInLane();
  std::string error;
  laneclient::CLaneFrame ack, reply;
  EXPECT_TRUE(lane->SendRequest(trace, e2e::SalePairs({{"Purchase", amount}}), &error)) << error;
  EXPECT_TRUE(lane->ReadFrame(&ack));
  EXPECT_TRUE(lane->ReadFrame(&reply));
  return reply;
}

class DialLane : public ::testing::Test {
protected:
  std::unique_ptr<modemsim::CModemSimulator> modem;

  // Restarts the lane server with the transport method and COM port 1 on the simulated modem.
  void StartWithTransport(const std::string& method) {
    CLaneServerEnvironment& env = CLaneServerEnvironment::Get();
    env.Sim().ClearFaults();
    env.Sim().Host().Approve();
    e2e::SetPasswordParameters("N", "");
    modemsim::CModemSimSettings settings;
    settings.linesSocketPath = env.Folder().File("modem-lines.sock");
    settings.connectDelayMs = 20;
    modem = std::make_unique<modemsim::CModemSimulator>(
        settings, [&env](const std::string& message) { return env.Sim().Host().Process(message); });
    std::string error;
    ASSERT_TRUE(modem->Start(&error)) << error;

    env.Folder().Write("tessgate.ini", e2e::IniText(env.Folder().File("ca.pem")) +
                                           "[serial]\ndevice_pattern = " + modem->SlavePath() +
                                           "\nmodem_lines_socket = " + settings.linesSocketPath + "\n");
    e2e::SetParameter(PARAM_TRANSPORT_METHOD, method);
    e2e::SetParameter(PARAM_MODEM_COM_PORT, "1");
    ASSERT_TRUE(env.Restart(&error)) << error;
    ASSERT_NE(env.Stack().DialBackup(), nullptr);
  }
  void TearDown() override {
    CLaneServerEnvironment& env = CLaneServerEnvironment::Get();
    for (int host = 0; host < env.Sim().HostCount(); ++host) env.Sim().SetRefusing(host, false);
    env.Folder().Write("tessgate.ini", e2e::IniText(env.Folder().File("ca.pem")));
    e2e::SetParameter(PARAM_TRANSPORT_METHOD, "0");
    std::string error;
    EXPECT_TRUE(env.Restart(&error)) << error;
    EXPECT_EQ(env.Stack().DialBackup(), nullptr);
    if (modem) modem->Stop();
  }
};

TEST_F(DialLane, ASaleTravelsOverTheModemAndTheBalanceMovesOnce) {
  ASSERT_NO_FATAL_FAILURE(StartWithTransport("2"));  // dial only
  hostemu::CHostEmulator& host = CLaneServerEnvironment::Get().Sim().Host();
  const int64_t before = host.Balance(e2e::kCard);
  const size_t messagesBefore = host.MessageCount();
  EXPECT_TRUE(IsDialWorkerRunning());

  const laneclient::CLaneFrame reply = SaleReply("DIAL1", "2.50");
  ASSERT_EQ(reply.kind, '2') << laneclient::Printable(reply.text);
  laneclient::CCmdResult result;
  ASSERT_TRUE(laneclient::ParseCmdResponse(reply.text, &result)) << reply.text;
  EXPECT_EQ(result.status, "Approved");
  EXPECT_EQ(result.userTrace, "DIAL1");
  EXPECT_EQ(laneclient::ElementValue(reply.text, "Balance"), e2e::Amount(before - 250));

  EXPECT_EQ(host.Balance(e2e::kCard), before - 250);
  EXPECT_EQ(host.MessageCount(), messagesBefore + 1);
  const modemsim::CModemSimState state = modem->State();
  EXPECT_EQ(state.calls, 1);
  EXPECT_EQ(state.dialled, std::vector<std::string>{"T5551234"});
  EXPECT_EQ(state.hostMessages.size(), 1u);
  EXPECT_TRUE(WaitUntil(QueuesEmpty));  // delivered and purged
}

TEST_F(DialLane, ASaleWhoseCallDropsAfterTheHostTookItIsReversedOnce) {
  ASSERT_NO_FATAL_FAILURE(StartWithTransport("2"));
  hostemu::CHostEmulator& host = CLaneServerEnvironment::Get().Sim().Host();
  const int64_t before = host.Balance(e2e::kCard);
  const size_t reversalsBefore = host.CountOfType("0704");
  modem->QueueFault(modemsim::CExchangeFault::DropCarrier);  // the host acts, then the line drops

  const laneclient::CLaneFrame reply = SaleReply("DIAL2", "3.00");
  laneclient::CCmdResult result;
  ASSERT_TRUE(laneclient::ParseCmdResponse(reply.text, &result)) << reply.text;
  EXPECT_EQ(result.code, 4003);
  EXPECT_NE(result.text.find("Lost Carrier Waiting for Response."), std::string::npos) << result.text;

  // The reversal goes out on a call of its own and gives the money back, once.
  ASSERT_TRUE(WaitUntil([&] { return host.CountOfType("0704") == reversalsBefore + 1 && QueuesEmpty(); }));
  EXPECT_EQ(host.Balance(e2e::kCard), before);
  EXPECT_EQ(modem->State().calls, 2);
  EXPECT_EQ(host.CountOfType("0704"), reversalsBefore + 1);  // settled: nothing further waits
}

TEST_F(DialLane, IpWithDialBackupDialsWhenDatawireRefusesAndStaysOnTheLineWhileItIsUp) {
  ASSERT_NO_FATAL_FAILURE(StartWithTransport("1"));
  dwsim::CDatawireSim& datawire = CLaneServerEnvironment::Get().Sim();
  hostemu::CHostEmulator& host = datawire.Host();
  const int64_t before = host.Balance(e2e::kCard);
  for (int h = 0; h < datawire.HostCount(); ++h) datawire.SetRefusing(h, true);

  laneclient::CLaneFrame reply = SaleReply("BACKUP1", "1.00");
  laneclient::CCmdResult result;
  ASSERT_TRUE(laneclient::ParseCmdResponse(reply.text, &result)) << reply.text;
  EXPECT_EQ(result.status, "Approved");
  EXPECT_EQ(modem->State().hostMessages.size(), 1u);

  // Datawire answers again, but while the call is up the next Sale goes straight to the modem.
  for (int h = 0; h < datawire.HostCount(); ++h) datawire.SetRefusing(h, false);
  const size_t transactionsBefore = datawire.RequestCount(dwsim::EKind::Transaction);
  reply = SaleReply("BACKUP2", "1.00");
  ASSERT_TRUE(laneclient::ParseCmdResponse(reply.text, &result)) << reply.text;
  EXPECT_EQ(result.status, "Approved");
  const modemsim::CModemSimState state = modem->State();
  EXPECT_EQ(state.hostMessages.size(), 2u);
  EXPECT_EQ(state.calls, 1);
  EXPECT_EQ(datawire.RequestCount(dwsim::EKind::Transaction), transactionsBefore);
  EXPECT_EQ(host.Balance(e2e::kCard), before - 200);
  EXPECT_TRUE(WaitUntil(QueuesEmpty));
}

}  // namespace
