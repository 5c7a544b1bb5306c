// The host road end to end: a lane's request through the lane server, the ValueLink worker, a
// TLS connection to the Datawire simulator and the host emulator, and back; every uncertain
// financial outcome reversed once (the emulator's balance shows a double charge or a missing
// reversal), the outcomes that reverse nothing, discovery and ping ordering, the host list
// moving on, the built-in hosts of parameter 11, and a stop with transactions in flight.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "comms/datawire/ValueLinkProcessor.h"
#include "core/TextHelpers.h"
#include "engine/TranQueue.h"
#include "params/ParamStore.h"
#include "tests/e2e/HostRoadSupport.h"

namespace {

using namespace e2e;
using dwsim::CFault;
using dwsim::EFault;
using dwsim::EKind;
using laneclient::CCmdResult;
using laneclient::CLaneFrame;
using laneclient::ElementValue;

// The tests share one running server and one simulator, so counts of messages, pings and
// discoveries are compared with a value taken beforehand, and balances are read on fresh cards.
class HostRoad : public ::testing::Test {
protected:
  void SetUp() override {
    ResetSimulator();
    SetPasswordParameters("N", "");
    // A reversal left over from an earlier test would otherwise go out during this one and upset
    // its counts.
    ASSERT_TRUE(WaitUntil(QueuesEmpty));
  }
  void TearDown() override {
    // Held replies are let go first, so no exchange stays stuck when the next test begins. The
    // front() calls below run only when the check fails, so they never touch an empty list.
    Sim().Release();
    ResetSimulator();
    EXPECT_TRUE(Sim().Problems().empty()) << Sim().Problems().front();
    EXPECT_TRUE(Sim().Host().Problems().empty()) << Sim().Host().Problems().front();
  }
};

TEST_F(HostRoad, SaleReloadBalanceVoidAndDeclineMoveTheCardAsTheHostSays) {
  const std::string card = FreshCard();
  const int64_t start = Sim().Host().Balance(card);
  auto lane = LoggedInLane();
  const size_t reversals = Sim().Host().CountOfType("0704");

  SReply sale = Transact(*lane, {{"TranCode", "Sale"}, {"AcctNo", card}, {"Purchase", "5.00"}});
  EXPECT_EQ(sale.result.status, "Approved");
  // Balances are in cents: the Sale of 5.00 takes 500, and the reload of 10.00 then leaves the
  // card at start + 500.
  EXPECT_EQ(Sim().Host().Balance(card), start - 500);
  EXPECT_EQ(ElementValue(sale.text, "Balance"), Amount(start - 500));
  const std::string authCode = ElementValue(sale.text, "AuthCode");
  EXPECT_FALSE(authCode.empty());

  SReply reload = Transact(*lane, {{"TranCode", "Reload"}, {"AcctNo", card}, {"Purchase", "10.00"}});
  EXPECT_EQ(reload.result.status, "Approved");
  EXPECT_EQ(Sim().Host().Balance(card), start + 500);

  SReply balance = Transact(*lane, {{"TranCode", "Balance"}, {"AcctNo", card}, {"Purchase", ""}});
  EXPECT_EQ(balance.result.status, "Approved");
  EXPECT_EQ(ElementValue(balance.text, "Balance"), Amount(start + 500));

  // The void carries the authorization code the Sale returned, which is why that code was read
  // from the reply above.
  SReply voided =
      Transact(*lane, {{"TranCode", "VoidSale"}, {"AcctNo", card}, {"Purchase", "5.00"}, {"AuthCode", authCode}});
  EXPECT_EQ(voided.result.status, "Approved");
  EXPECT_EQ(ElementValue(voided.text, "Balance"), Amount(Sim().Host().Balance(card)));

  const int64_t beforeDecline = Sim().Host().Balance(card);
  Sim().Host().DeclineNext(51);
  SReply declined = Transact(*lane, {{"TranCode", "Sale"}, {"AcctNo", card}, {"Purchase", "1.00"}});
  EXPECT_EQ(declined.result.status, "Declined");
  EXPECT_EQ(Sim().Host().Balance(card), beforeDecline);

  // The count is taken only once both queues are empty, or a reversal still on its way would be
  // missed.
  ASSERT_TRUE(WaitUntil(QueuesEmpty));
  EXPECT_EQ(Sim().Host().CountOfType("0704"), reversals);
  EXPECT_EQ(PendingRows(), 0);  // every settled transaction let go of its stored reversal
}

TEST_F(HostRoad, EveryUncertainOutcomeOfASaleIsReversedOnceAndTheBalanceComesBack) {
  // Builds one fault for the table. It leaves reachHost untouched, unlike the next test, which
  // sets it to false for a Sale the host never sees.
  const auto fault = [](EFault type, int code = 0, const std::string& text = "") {
    CFault f;
    f.type = type;
    f.code = code;
    f.text = text;
    return f;
  };
  const struct {
    const char* why;
    CFault fault;
  } cases[] = {
      {"no answer within the budget", fault(EFault::Silence)},
      {"return code 8", fault(EFault::ReturnCode, 8)},
      {"return code 50008", fault(EFault::ReturnCode, 50008)},
      {"StatusCode Timeout (50011)", fault(EFault::DwStatus, 0, "Timeout")},
      {"return code 50201", fault(EFault::ReturnCode, 50201)},
      {"return code 50203", fault(EFault::ReturnCode, 50203)},
      {"return code 50204", fault(EFault::ReturnCode, 50204)},
      {"return code 205", fault(EFault::ReturnCode, 205)},
      {"return code 50206", fault(EFault::ReturnCode, 50206)},
      {"return code 50405", fault(EFault::ReturnCode, 50405)},
      {"return code 50505", fault(EFault::ReturnCode, 50505)},
      {"HTTP 500 after the send", fault(EFault::HttpStatus, 500)},
      {"no payload (50048)", fault(EFault::EmptyPayload)},
      {"OtherError (50050)", fault(EFault::DwStatus, 0, "OtherError")},
      {"reply cut mid-record", fault(EFault::CutMidRecord)},
  };
  auto lane = LoggedInLane();
  for (const auto& c : cases) {
    // A new card for each case makes its reversal count start at zero, so a reversal can be tied
    // to the fault that caused it.
    const std::string card = FreshCard();
    const int64_t start = Sim().Host().Balance(card);
    Sim().QueueFault(EKind::Transaction, c.fault);
    SReply reply = Transact(*lane, {{"AcctNo", card}, {"Purchase", "2.00"}});
    EXPECT_EQ(reply.result.code, 4003) << c.why;
    EXPECT_EQ(reply.result.status, "Error") << c.why;
    // The lane gets its error reply without waiting for the reversal, so the test waits here. It
    // accepts one or more and also wants the queues empty, so that a second reversal would be seen
    // by the exact count below.
    ASSERT_TRUE(WaitUntil([&] { return ReversalsOf(card) >= 1 && QueuesEmpty(); })) << c.why;
    EXPECT_EQ(Sim().Host().Balance(card), start) << c.why;
    EXPECT_EQ(ReversalsOf(card), 1) << c.why;
  }
  EXPECT_EQ(PendingRows(), 0);
}

TEST_F(HostRoad, WhatTheHostNeverGotOrABalanceInquiryIsNotReversed) {
  auto lane = LoggedInLane();
  const size_t before = Sim().Host().CountOfType("0704");

  // Three cases that must not be reversed: the host never received the Sale, the request was a
  // balance inquiry that moves no money, and no host accepted the connection.
  CFault unreachable;
  unreachable.type = EFault::ReturnCode;
  unreachable.code = 50202;
  unreachable.reachHost = false;
  Sim().QueueFault(EKind::Transaction, unreachable);
  const std::string card = FreshCard();
  EXPECT_EQ(Transact(*lane, {{"AcctNo", card}}).result.code, 4003);

  CFault silence;
  silence.type = EFault::Silence;
  Sim().QueueFault(EKind::Transaction, silence);
  EXPECT_EQ(Transact(*lane, {{"TranCode", "Balance"}, {"AcctNo", card}, {"Purchase", ""}}).result.code, 4003);

  for (int host = 0; host < kSimHosts; ++host) Sim().SetRefusing(host, true);
  SReply refused = Transact(*lane, {{"AcctNo", card}});
  EXPECT_EQ(refused.result.code, 4003);
  EXPECT_FALSE(refused.result.text.empty());
  for (int host = 0; host < kSimHosts; ++host) Sim().SetRefusing(host, false);

  // A Sale after them lets every reversal that was wrongly queued go first.
  EXPECT_EQ(Transact(*lane, {{"AcctNo", card}}).result.status, "Approved");
  ASSERT_TRUE(WaitUntil(QueuesEmpty));
  EXPECT_EQ(Sim().Host().CountOfType("0704"), before);
  // Only the last Sale, of the default 1.00, reached the card: 10000 - 100 = 9900 cents.
  EXPECT_EQ(Sim().Host().Balance(card), 10000 - 100);
}

TEST_F(HostRoad, DiscoveryOrdersTheHostsByPingAndTheListMovesOnAfterAConnectFailure) {
  // The ping times run against the host numbers, so the expected order 2, 1, 0 cannot come about
  // by simply keeping the numbering.
  Sim().SetPingTime(0, 400);
  Sim().SetPingTime(1, 150);
  Sim().SetPingTime(2, 10);
  const size_t pings = Sim().RequestCount(EKind::Ping);
  std::string error;
  // The restart makes the server discover and ping again; without it the list would still follow
  // the old times.
  ASSERT_TRUE(CLaneServerEnvironment::Get().Restart(&error)) << error;
  EXPECT_EQ(Sim().RequestCount(EKind::Ping), pings + kSimHosts);  // every discovered host pinged
  auto lane = LoggedInLane();
  EXPECT_EQ(Transact(*lane, {}).result.status, "Approved");
  EXPECT_EQ(LastTransactionHost(), 2);  // the fastest

  Sim().SetRefusing(2, true);
  EXPECT_EQ(Transact(*lane, {}).result.status, "Approved");
  EXPECT_EQ(LastTransactionHost(), 1);  // the second fastest
  // Host 2 accepts connections again, yet the next Sale must stay on host 1, which shows that the
  // list does not jump back by itself.
  Sim().SetRefusing(2, false);
  EXPECT_EQ(Transact(*lane, {}).result.status, "Approved");
  EXPECT_EQ(LastTransactionHost(), 1);  // later transactions start where the list moved to
}

TEST_F(HostRoad, Parameter11UsesTheBuiltInHostsAndDiscoversAfterTheFirstDispatch) {
  const testsupport::CTempFolder& folder = CLaneServerEnvironment::Get().Folder();
  // Host 2 is made the primary built-in host, so a first Sale arriving there shows that the
  // configured name was used.
  folder.Write("tessgate.ini", IniText(folder.File("ca.pem")) + "[datawire]\nprimary_host = " + Sim().HostName(2) +
                                   "\nsecondary_host = " + Sim().HostName(0) + "\n");
  SetParameter(PARAM_DO_NOT_CONNECT_ON_STARTUP, "Y");
  const size_t discoveries = Sim().RequestCount(EKind::Discovery);
  std::string error;
  ASSERT_TRUE(CLaneServerEnvironment::Get().Restart(&error)) << error;
  // Measured before a lane sends anything, because the first dispatch is what sets off the
  // discovery.
  EXPECT_EQ(Sim().RequestCount(EKind::Discovery), discoveries);  // none at the start
  {
    auto lane = LoggedInLane();
    EXPECT_EQ(Transact(*lane, {}).result.status, "Approved");
    EXPECT_EQ(LastTransactionHost(), 2);
    EXPECT_TRUE(Sim().WaitForRequests(EKind::Discovery, discoveries + 1, kWaitMs));  // after the first dispatch
  }
  // Puts the settings file and the parameter back and restarts, since later tests use the same
  // server.
  folder.Write("tessgate.ini", IniText(folder.File("ca.pem")));
  SetParameter(PARAM_DO_NOT_CONNECT_ON_STARTUP, "N");
  ASSERT_TRUE(CLaneServerEnvironment::Get().Restart(&error)) << error;
}

TEST_F(HostRoad, ADiscoveryFollowsEveryHundredthDispatch) {
  CValueLinkProcessor& processor = CLaneServerEnvironment::Get().Stack().Processor();
  auto lane = LoggedInLane();
  // With the counter at 37 this gives 63, so 62 inquiries must cause no discovery and the 63rd
  // must. On an exact multiple such as 200 it gives 100, not 0.
  const int needed = 100 - processor.GetDispatchCounter() % 100;  // dispatches to the next multiple
  const size_t discoveries = Sim().RequestCount(EKind::Discovery);
  for (int i = 0; i < needed - 1; ++i) {
    // Balance inquiries advance the dispatch counter without moving money on the card.
    ASSERT_EQ(Transact(*lane, {{"TranCode", "Balance"}, {"Purchase", ""}}).result.status, "Approved");
  }
  EXPECT_EQ(Sim().RequestCount(EKind::Discovery), discoveries);
  ASSERT_EQ(Transact(*lane, {{"TranCode", "Balance"}, {"Purchase", ""}}).result.status, "Approved");
  EXPECT_TRUE(Sim().WaitForRequests(EKind::Discovery, discoveries + 1, kWaitMs));
}

// Runs late: it stops the server under transactions at the host, then starts it again.
TEST_F(HostRoad, YStopWithTransactionsInFlightLosesNothing) {
  CFault held;
  held.hold = true;  // the host applies each Sale and holds its reply
  // Set as a standing fault and not queued for one request, because the replies of all three Sales
  // have to be held.
  Sim().SetFault(EKind::Transaction, held);
  std::vector<std::string> cards;
  std::vector<std::unique_ptr<laneclient::CLaneClient>> lanes;
  const size_t heldBefore = Sim().HeldCount();
  for (int i = 0; i < 3; ++i) {
    cards.push_back(FreshCard());
    lanes.push_back(LoggedInLane());
    std::string error;
    // The reply is not read here; it would not come while the host holds it, and the test would
    // block.
    ASSERT_TRUE(lanes.back()->SendRequest("INFLIGHT", SalePairs({{"AcctNo", cards.back()}}), &error));
  }
  // Stopping before all three are held could catch a Sale that had not reached the host yet, which
  // is a different case from the one tested.
  ASSERT_TRUE(Sim().WaitForHeld(heldBefore + 3, kWaitMs));
  for (const std::string& card : cards) EXPECT_EQ(Sim().Host().Balance(card), 10000 - 100);
  CLaneServerEnvironment::Get().Stack().Stop();  // the receives end; the reversals wait in the store
  // The hold is lifted before the restart so that traffic from the restarted server gets its
  // answers.
  Sim().ClearFaults();
  Sim().Release();
  lanes.clear();
  std::string error;
  ASSERT_TRUE(CLaneServerEnvironment::Get().Restart(&error)) << error;
  for (const std::string& card : cards) {
    // The reversals are sent by the restarted server in its own time, so each card is polled. Its
    // balance then has to be back from 9900 to 10000 cents.
    EXPECT_TRUE(WaitUntil([&] { return ReversalsOf(card) == 1; })) << card;
    EXPECT_EQ(Sim().Host().Balance(card), 10000) << card;
  }
  // Leaves no queued work behind for whatever runs next.
  EXPECT_TRUE(WaitUntil(QueuesEmpty));
}

}  // namespace
