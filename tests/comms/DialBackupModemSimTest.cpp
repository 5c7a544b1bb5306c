// The dial-backup worker against the modem simulator with the ValueLink host emulator behind
// it: real host messages, so balances show whether a transaction reached the host once, and the
// simulator's own dial answers and exchange faults. Timings are shortened only where a test
// waits for something that never comes.
#include <gtest/gtest.h>

#include <string>

#include "engine/reversal/Reversal.h"
#include "tests/comms/DialWorkerFixture.h"
#include "tools/hostemu/HostEmulator.h"
#include "tools/modemsim/ModemSimulator.h"

namespace {

using modemsim::CDialAnswer;
using modemsim::CExchangeFault;
using testsupport::Fast;
using testsupport::WaitUntil;

// The tests pass a record to the real dial worker, which writes to the simulator's terminal; the
// simulator gives each host message to the emulator and returns its reply. The outcome is then
// checked from three sides: the record in the queue, the simulator's call state and the emulator's
// balance for this one card. Faults and dial answers are set on the simulator before the record is
// handed over, so that they apply to that record.
constexpr char kCard[] = "6006491234567890";
// The balance is in cents: 10000 less a sale of 1234 is 8766, which the reply shows as "87.66".
constexpr int64_t kStartBalance = 10000;
const CMerchantValues kMerchant{"99012345", "77", "0001", "0"};

class DialBackupModemSimTest : public testsupport::DialWorkerHarness {
protected:
  // The simulator's callback uses host through this. Being declared first, host is destroyed last,
  // so the callback cannot outlive it.
  hostemu::CHostEmulator host{kStartBalance};
  std::unique_ptr<modemsim::CModemSimulator> sim;

  void SetUp() override {
    modemsim::CModemSimSettings settings;
    // A pseudo-terminal has no modem lines of its own, so DSR, CTS, DTR and carrier need this
    // socket beside it. The same path goes to PointComPortAt below, so both ends use one socket.
    settings.linesSocketPath = dir.File("lines.sock");
    settings.connectDelayMs = 20;
    sim =
        std::make_unique<modemsim::CModemSimulator>(settings, [this](const std::string& m) { return host.Process(m); });
    std::string error;
    ASSERT_TRUE(sim->Start(&error)) << error;
    PointComPortAt(sim->SlavePath(), settings.linesSocketPath);
  }
  void TearDown() override {
    // The harness is torn down first, so the simulator is still running while the worker's side of
    // the port goes away.
    DialWorkerHarness::TearDown();
    sim->Stop();
  }

  // A keyed Sale with its host message built, as the ValueLink worker hands it over.
  static CRequest Sale(const std::string& amount) {
    CRequest r;
    r.m_nRequestState = REQSTATE_ACCEPTED;
    r.m_nTranCode = TRAN_SALE;
    r.m_strTranCode = CRequest::TranCodeName(TRAN_SALE);
    r.m_strCardData = r.m_strAcctNo = kCard;
    r.m_strInvoiceNo = "1001";
    r.m_strRefNo = "RF1";
    r.m_strOperatorId = "OP1";
    // Amounts are digits in cents without a point, so "1234" is 12.34.
    r.m_strPurchaseAmount = r.m_strAuthorizeAmount = amount;
    // This comes last because the host message is built from the fields set above; a field changed
    // later would not be in it.
    r.BuildHostRequest(kMerchant);
    return r;
  }
};

TEST_F(DialBackupModemSimTest, SalesTravelOverOneCallAndMoveTheBalanceOnce) {
  StartWorker();
  const CRequest first = Outcome(HandOver(Sale("1234")));
  EXPECT_EQ(first.m_nStatus, TRANSTATUS_DIAL_REPLY);
  EXPECT_TRUE(first.m_HostData.bApproved) << first.m_HostData.strRawHostReply;
  EXPECT_EQ(first.m_HostData.strBalance, "87.66");
  const CRequest second = Outcome(HandOver(Sale("0100")));
  EXPECT_EQ(second.m_nStatus, TRANSTATUS_DIAL_REPLY);
  // Both sales are taken once: 10000 - 1234 - 100 leaves 8566. A message the host processed twice
  // would show here even if both records looked right.
  EXPECT_EQ(host.Balance(kCard), kStartBalance - 1234 - 100);
  const modemsim::CModemSimState state = sim->State();
  // One call with two host messages shows that the second sale used the line left up by the first.
  EXPECT_EQ(state.calls, 1);
  EXPECT_EQ(state.dialled, std::vector<std::string>{"T9,5551234"});
  EXPECT_EQ(state.hostMessages.size(), 2u);
  EXPECT_TRUE(g_DialLineUpEvent.IsSet());

  worker.Stop();  // closing the port drops DTR: the call ends
  EXPECT_TRUE(sim->WaitUntil([](const modemsim::CModemSimState& s) { return !s.carrier; }, 10000));
}

TEST_F(DialBackupModemSimTest, EachDialAnswerOfTheModemFailsTheRecordWithItsWord) {
  struct Case {
    CDialAnswer answer;
    std::string text;
  } cases[] = {
      {CDialAnswer::NoCarrier, "NO CARRIER"},   {CDialAnswer::Error, "ERROR"},
      {CDialAnswer::NoDialtone, "NO DIALTONE"}, {CDialAnswer::Busy, "BUSY"},
      {CDialAnswer::NoAnswer, "NO ANSWER"},     {CDialAnswer::LineInUse, "LINE IN USE"},
      {CDialAnswer::Digital, "DIGITAL"},        {CDialAnswer::Silence, "Modem Failed - No Response to Dial Command"},
  };
  // One worker serves all the cases, so each also shows that the failure before it left the worker
  // able to dial again. The shortened timings matter for Silence, where only a timeout ends the
  // wait.
  StartWorker(Fast());
  for (const Case& c : cases) {
    sim->SetDialAnswer(c.answer);
    const CRequest r = Outcome(HandOver(Sale("1234")));
    EXPECT_EQ(r.m_nStatus, TRANSTATUS_DIAL_FAILED) << c.text;
    EXPECT_EQ(r.m_HostData.strTransportErrorText, c.text);
  }
  // No dial got through, so no message may have reached the host and the balance is untouched.
  EXPECT_EQ(host.MessageCount(), 0u);
  EXPECT_EQ(host.Balance(kCard), kStartBalance);
}

TEST_F(DialBackupModemSimTest, ExchangeFaultsEndAsTheHostSawThem) {
  struct Case {
    CExchangeFault fault;
    int status;
    std::string text;
    // The charge is separate from the status because a failed exchange can still have moved money:
    // with NoReply the host takes 1234 and the record fails. With NakNoEnq the frame is not
    // accepted, so nothing is charged.
    int64_t charged;  // what the host took
  } cases[] = {
      {CExchangeFault::NakFrame, TRANSTATUS_DIAL_REPLY, "", 1234},
      {CExchangeFault::BadLrcOnce, TRANSTATUS_DIAL_REPLY, "", 1234},
      {CExchangeFault::NoiseFirst, TRANSTATUS_DIAL_REPLY, "", 1234},
      {CExchangeFault::NoEnq, TRANSTATUS_DIAL_REPLY, "", 1234},
      {CExchangeFault::BadLrcAlways, TRANSTATUS_DIAL_EXCHANGE_FAILED, "Bad LRC on Response NAK'd.", 1234},
      {CExchangeFault::NoReply, TRANSTATUS_DIAL_EXCHANGE_FAILED, "Timeout Waiting for Response.", 1234},
      {CExchangeFault::DropCarrier, TRANSTATUS_DIAL_EXCHANGE_FAILED, "Lost Carrier Waiting for Response.", 1234},
      {CExchangeFault::NakNoEnq, TRANSTATUS_DIAL_EXCHANGE_FAILED, "Timeout Waiting for Response.", 0},
  };
  SModemTimings timings = Fast();
  // This window has to hold the repeats of the recovering cases, and it is also how long the cases
  // without a reply have to wait.
  timings.responseWindowMs = 1500;
  StartWorker(timings);
  for (const Case& c : cases) {
    // The balance is read anew for each case because it keeps falling. Seven of the eight cases
    // charge 1234, 8638 in all, so the starting 10000 covers them and leaves 1362.
    const int64_t before = host.Balance(kCard);
    sim->QueueFault(c.fault);
    const CRequest r = Outcome(HandOver(Sale("1234")));
    EXPECT_EQ(r.m_nStatus, c.status) << modemsim::ExchangeFaultName(c.fault);
    EXPECT_EQ(r.m_HostData.bApproved, c.status == TRANSTATUS_DIAL_REPLY) << modemsim::ExchangeFaultName(c.fault);
    EXPECT_EQ(r.m_HostData.strTransportErrorText, c.text) << modemsim::ExchangeFaultName(c.fault);
    EXPECT_EQ(before - host.Balance(kCard), c.charged) << modemsim::ExchangeFaultName(c.fault);
  }
}

TEST_F(DialBackupModemSimTest, AReversalWhileTheLineIsUpHangsUpAndUndoesTheSaleOnAFreshCall) {
  StartWorker();
  const CRequest sale = Outcome(HandOver(Sale("1234")));
  ASSERT_EQ(sale.m_nStatus, TRANSTATUS_DIAL_REPLY);
  ASSERT_EQ(host.Balance(kCard), kStartBalance - 1234);

  // The reversal's own host message, as the ValueLink worker builds it when it dispatches it.
  CRequest queued = MakeReversal(sale);
  // The reversal needs a message of its own, or the worker would have no reversal to send to the
  // host.
  queued.BuildHostRequest(kMerchant);
  const CRequest reversal = Outcome(HandOver(queued));
  EXPECT_EQ(reversal.m_nStatus, TRANSTATUS_DIAL_REPLY);
  EXPECT_EQ(host.Balance(kCard), kStartBalance);
  const modemsim::CModemSimState state = sim->State();
  // The second call proves that the reversal did not reuse the line the sale had left up.
  EXPECT_EQ(state.calls, 2);
  EXPECT_GE(state.hangUps, 1);
  // The balance alone would not show a repeated reversal message, so the messages of this type are
  // counted as well.
  EXPECT_EQ(host.CountOfType("0704"), 1u);
}

TEST_F(DialBackupModemSimTest, StartStopsOnAModemLineThatIsOff) {
  sim->SetDsr(false);
  EXPECT_FALSE(worker.Start(1));
  EXPECT_EQ(worker.GetLastError().rfind("DSR found Inactive on Com Port 1.", 0), 0u) << worker.GetLastError();
  // DSR goes back on before CTS goes off, so the second refusal can come from CTS alone. The
  // successful start at the end shows that neither refusal left the port unusable.
  sim->SetDsr(true);
  sim->SetCts(false);
  EXPECT_FALSE(worker.Start(1));
  EXPECT_EQ(worker.GetLastError().rfind("CTS found Inactive on Com Port 1.", 0), 0u) << worker.GetLastError();
  sim->SetCts(true);
  StartWorker();
}

TEST_F(DialBackupModemSimTest, StopDuringAnExchangeEndsItAtOnce) {
  sim->QueueFault(CExchangeFault::NoReply);
  StartWorker();  // the full window: only Stop ends the wait
  const int id = HandOver(Sale("1234"));
  // The host message must have arrived before Stop is called, so that the stop falls in the wait
  // for the reply and not in the dialling.
  ASSERT_TRUE(sim->WaitUntil([](const modemsim::CModemSimState& s) { return !s.hostMessages.empty(); }, 10000));
  worker.Stop();
  CRequest r;
  // The record is read without further waiting, so the worker must have written its outcome by the
  // time Stop returns.
  ASSERT_TRUE(g_TranQueue.GetById(id, r));
  EXPECT_EQ(r.m_nStatus, TRANSTATUS_DIAL_EXCHANGE_FAILED);
  EXPECT_EQ(r.m_HostData.strTransportErrorText, "Dial Backup Server Shutting Down.");
}

}  // namespace
