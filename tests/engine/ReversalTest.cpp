#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "core/Logger.h"
#include "engine/TranQueue.h"
#include "engine/reversal/Reversal.h"
#include "engine/reversal/ReversalWorker.h"
#include "platform/FileFaults.h"
#include "platform/Files.h"
#include "platform/Settings.h"
#include "tests/support/FixedClock.h"
#include "tests/support/TempFolder.h"

namespace {

namespace fs = std::filesystem;

CRequest Sale(const std::string& account = "6006491234567890") {
  CRequest r;
  r.m_nTranCode = TRAN_SALE;
  r.m_strTranCode = "Sale";
  r.m_nStatus = TRANSTATUS_REPLY_READY;
  r.m_nRequestState = REQSTATE_ACCEPTED;
  r.m_strAcctNo = account;
  r.m_strCardData = ";" + account + "=2512?";
  r.m_strPurchaseAmount = "1250";
  r.m_strClientId = "10.0.0.5:0012";
  r.m_nQueueId = 17;
  r.m_HostData.strHostRequest =
      "SV.123\x1C"
      "0200\x1C"
      "70" +
      account;
  r.m_HostData.bApproved = true;
  r.m_HostData.bCaptured = true;
  r.m_HostData.strReplyAuthCode = "AUTH01";
  r.m_HostData.strRawHostReply = "raw";
  r.m_HostData.strTransportErrorText = "old error";
  return r;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Runs the reversal path against a stand-in for the ValueLink side, which moves the statuses
// of the reversals in g_TranQueue the way the real one does, and counts what it sends.
class ReversalTest : public ::testing::Test {
protected:
  testsupport::CTempFolder dir;
  testsupport::CWorkFolderScope scope{dir.Path()};
  std::unique_ptr<CLogWriter> logger;
  std::map<std::string, int> sends;  // account -> reversals sent for it

  void SetUp() override {
    platform::GetSettings().Set("crypto", "key_store_dir", dir.File("keys"));
    ASSERT_TRUE(platform::CreateFolder(dir.File("logs")));
    logger = std::make_unique<CLogWriter>(dir.File("logs"));
    reversals::SetLoggerForTest(logger.get());
    EndProcess();
  }
  void TearDown() override {
    EndProcess();
    reversals::SetLoggerForTest(nullptr);
    logger->Stop();
    platform::GetSettings().Set("crypto", "key_store_dir", "");
  }
  // What the end of the process takes with it: the queues and the open journal. The journal
  // file stays as the last completed write left it, crash or not.
  void EndProcess() {
    reversals::ResetForTest();
    g_TranQueue.RemoveAll();
    g_ReversalQueue.RemoveAll();
  }
  // Everything logged so far; the logger takes no more lines afterwards.
  std::string Log() {
    logger->Stop();
    std::string all;
    for (const auto& entry : fs::directory_iterator(dir.File("logs"))) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      all += text.str();
    }
    return all;
  }

  // The stand-in dispatches every new reversal (status 2) ...
  std::vector<CRequest> Dispatch() {
    CRequestList all;
    g_TranQueue.CopyAll(all);
    std::vector<CRequest> sent;
    for (CRequest& r : all) {
      if (r.m_nStatus != TRANSTATUS_NEW || r.m_nRequestState != REQSTATE_ACCEPTED) continue;
      r.m_nStatus = TRANSTATUS_SENT;
      g_TranQueue.Update(r.m_nQueueId, r);
      ++sends[r.m_strAcctNo];
      sent.push_back(r);
    }
    return sent;
  }
  // ... and finishes a sent one: 7 answered, 4 failed with a transport error text.
  void Finish(const CRequest& sent, int status, const std::string& error = "") {
    CRequest r;
    ASSERT_TRUE(g_TranQueue.GetById(sent.m_nQueueId, r));
    r.m_nStatus = status;
    r.m_HostData.strTransportErrorText = error;
    ASSERT_TRUE(g_TranQueue.Update(r.m_nQueueId, r));
  }
  // One full round: the worker moves, the stand-in sends and finishes, the worker settles.
  void Round(CReverseWorker& worker, int status, const std::string& error = "") {
    worker.RunPass();
    for (const CRequest& r : Dispatch()) Finish(r, status, error);
    worker.RunPass();
  }
  size_t Unsettled() { return reversals::Store().Rows().size(); }
};

}  // namespace

TEST(MakeReversal, SaleBecomesItsFirstReversalAndAReversalItsSecondAttempt) {
  const CRequest first = MakeReversal(Sale());
  EXPECT_EQ(first.m_nTranCode, TRAN_REVERSAL);
  EXPECT_EQ(first.m_nReversedTranCode, TRAN_SALE);
  EXPECT_EQ(first.m_strTranCode, "Reversal");
  EXPECT_EQ(first.m_nStatus, TRANSTATUS_NEW);
  EXPECT_EQ(first.m_nRequestState, REQSTATE_ACCEPTED);
  EXPECT_EQ(first.m_nReversalAttempts, 1u);
  EXPECT_EQ(first.m_HostData.strHostRequest, Sale().m_HostData.strHostRequest) << "the host message is kept";
  EXPECT_FALSE(first.m_HostData.bApproved);
  EXPECT_FALSE(first.m_HostData.bCaptured);
  EXPECT_EQ(first.m_HostData.strReplyAuthCode, "");
  EXPECT_EQ(first.m_HostData.strRawHostReply, "");
  EXPECT_EQ(first.m_HostData.strTransportErrorText, "");
  EXPECT_EQ(first.m_strClientId, "10.0.0.5:0012");
  EXPECT_EQ(first.m_strPurchaseAmount, "1250");

  const CRequest second = MakeReversal(first);
  EXPECT_EQ(second.m_nReversedTranCode, TRAN_SALE) << "not 50";
  EXPECT_EQ(second.m_nReversalAttempts, 2u);
}

TEST_F(ReversalTest, AddReversalLogsJournalsAndQueuesIt) {
  AddReversal(Sale(), "UndeliverableToClient");
  CRequestList waiting;
  g_ReversalQueue.CopyAll(waiting);
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting.front().m_nTranCode, TRAN_REVERSAL);
  EXPECT_EQ(waiting.front().m_nQueueId, 1) << "numbered by the holding queue";
  EXPECT_EQ(g_TranQueue.GetCount(), 0);
  EXPECT_EQ(Unsettled(), 1u);
  EXPECT_NE(Log().find("Adding Reversal (Attempt# 1) for this Transaction Acct:XXX...7890 PurchAmt:1250 -- because "
                       "UndeliverableToClient"),
            std::string::npos);
}

TEST_F(ReversalTest, AnsweredReversalCompletesOnItsFirstAttempt) {
  CReverseWorker worker;
  AddReversal(Sale(), "of TIMEOUT (IP) from Datawire.");
  worker.RunPass();
  EXPECT_EQ(g_ReversalQueue.GetCount(), 0);
  CRequestList moved;
  g_TranQueue.CopyAll(moved);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved.front().m_nStatus, TRANSTATUS_NEW);
  const std::vector<CRequest> sent = Dispatch();
  ASSERT_EQ(sent.size(), 1u);
  worker.RunPass();
  EXPECT_EQ(g_TranQueue.GetCount(), 1) << "still under way";
  Finish(sent[0], TRANSTATUS_REPLY_READY);
  worker.RunPass();
  EXPECT_EQ(g_TranQueue.GetCount(), 0) << "settled and purged in one pass";
  EXPECT_EQ(Unsettled(), 0u);
  EXPECT_EQ(sends["6006491234567890"], 1);
  const std::string log = Log();
  EXPECT_NE(log.find("Completed Reversal (on Attempt# 1) for this Transaction Acct:6006... PurchAmt:1250 \r\n"),
            std::string::npos);
  EXPECT_EQ(log.find("PreviousReversalFailed"), std::string::npos);
}

TEST_F(ReversalTest, FailedReversalIsTriedOnceMoreAndThenGivenUp) {
  CReverseWorker worker;
  CRequest sale = Sale();
  sale.m_strEnvelopeHeader = "LANE6006491234567890";  // the failed reply's trace, logged masked
  AddReversal(sale, "ValueLinkTimeout");
  Round(worker, TRANSTATUS_FAILED, "DW:50008 100% lost");
  EXPECT_EQ(g_TranQueue.GetCount(), 0);
  CRequestList waiting;
  g_ReversalQueue.CopyAll(waiting);
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting.front().m_nReversalAttempts, 2u);
  EXPECT_EQ(waiting.front().m_nReversedTranCode, TRAN_SALE);
  EXPECT_EQ(Unsettled(), 1u) << "the same chain, now on its second attempt";

  Round(worker, TRANSTATUS_FAILED, "DW:50008 100% lost");
  worker.RunPass();
  EXPECT_EQ(g_TranQueue.GetCount(), 0);
  EXPECT_EQ(g_ReversalQueue.GetCount(), 0) << "no third attempt";
  EXPECT_EQ(Unsettled(), 0u);
  EXPECT_EQ(sends["6006491234567890"], 2);
  const std::string log = Log();
  EXPECT_EQ(Count(log, "Adding Reversal"), 2u);
  EXPECT_NE(log.find("Adding Reversal (Attempt# 2) for this Transaction Acct:XXX...7890 PurchAmt:1250 -- because "
                     "PreviousReversalFailed"),
            std::string::npos);
  EXPECT_EQ(Count(log, "<QVTXReturnCode>004003</QVTXReturnCode>"), 2u);
  EXPECT_EQ(Count(log, "<TextResponse>DW:50008 100% lost</TextResponse>"), 2u) << "the '%' is logged unchanged";
  EXPECT_EQ(Count(log, "<UserTraceData>LANEXXXXXXXXXXXX7890</UserTraceData>"), 2u);
}

TEST_F(ReversalTest, SecondAttemptThatIsAnsweredCompletes) {
  CReverseWorker worker;
  AddReversal(Sale(), "ValueLinkTimeout");
  Round(worker, TRANSTATUS_FAILED, "no line");
  Round(worker, TRANSTATUS_REPLY_READY);
  EXPECT_EQ(g_TranQueue.GetCount() + g_ReversalQueue.GetCount(), 0);
  EXPECT_EQ(Unsettled(), 0u);
  EXPECT_NE(Log().find("Completed Reversal (on Attempt# 2)"), std::string::npos);
}

TEST_F(ReversalTest, CancelledOrUndispatchedReversalIsQueuedAgainWithTheSameAttempt) {
  testsupport::CFixedTick tick(1000);
  for (int status : {TRANSTATUS_CANCELLED, TRANSTATUS_NOT_DISPATCHED}) {
    CReverseWorker worker;
    AddReversal(Sale(), "ValueLinkTimeout");
    worker.RunPass();
    CRequestList moved;
    g_TranQueue.CopyAll(moved);
    ASSERT_EQ(moved.size(), 1u);
    moved.front().m_nStatus = status;  // never sent
    g_TranQueue.Update(moved.front().m_nQueueId, moved.front());
    worker.RunPass();
    EXPECT_EQ(g_TranQueue.GetCount(), 0) << status;
    CRequestList waiting;
    g_ReversalQueue.CopyAll(waiting);
    ASSERT_EQ(waiting.size(), 1u) << status;
    EXPECT_EQ(waiting.front().m_nReversalAttempts, 1u) << "not counted as an attempt";
    EXPECT_EQ(waiting.front().m_nStatus, TRANSTATUS_NEW);
    tick.Advance(1000);  // its first wait
    Round(worker, TRANSTATUS_REPLY_READY);
    EXPECT_EQ(g_TranQueue.GetCount() + g_ReversalQueue.GetCount(), 0) << status;
    EXPECT_EQ(Unsettled(), 0u);
  }
  EXPECT_EQ(sends["6006491234567890"], 2) << "one send for each of the two reversals";
  EXPECT_EQ(Count(Log(), "Completed Reversal (on Attempt# 1)"), 2u);
}

// A queued reversal the worker had not taken yet, and the pending reversal of a transaction
// that was sent when the program died: both go out once after the next start.
TEST_F(ReversalTest, ReversalLeftAtAStopIsSentOnceAfterTheNextStart) {
  struct Case {
    bool pending;
    const char* logged;
  } cases[] = {{false, "Requeuing Reversal (Attempt# 1)"},
               {true,
                "Adding Reversal (Attempt# 1) for this Transaction Acct:XXX...7890 PurchAmt:1250 -- because "
                "its transaction's outcome was unknown at the last stop"}};
  for (const Case& c : cases) {
    sends.clear();
    CRequest sale = Sale();
    std::string error;
    if (c.pending)
      ASSERT_TRUE(StorePendingReversal(sale, &error)) << error;
    else
      AddReversal(sale, "UndeliverableToClient");
    EndProcess();  // the program ends (or crashes) before the worker took it
    CReverseWorker worker;
    worker.RestoreFromStore();
    CRequestList waiting;
    g_ReversalQueue.CopyAll(waiting);
    ASSERT_EQ(waiting.size(), 1u) << c.pending;
    EXPECT_EQ(waiting.front().m_nReversalAttempts, 1u);
    EXPECT_EQ(waiting.front().m_HostData.strHostRequest, Sale().m_HostData.strHostRequest);
    Round(worker, TRANSTATUS_REPLY_READY);
    EXPECT_EQ(sends["6006491234567890"], 1) << c.pending;
    EXPECT_EQ(Unsettled(), 0u);
    worker.RestoreFromStore();
    EXPECT_EQ(g_ReversalQueue.GetCount(), 0) << "a settled reversal is not restored";
    EndProcess();
  }
  const std::string log = Log();
  for (const Case& c : cases) EXPECT_NE(log.find(c.logged), std::string::npos) << c.logged;
}

TEST_F(ReversalTest, ReversalInFlightAtACrashCountsAsOneAttempt) {
  {
    CReverseWorker worker;
    AddReversal(Sale(), "ValueLinkTimeout");
    worker.RunPass();
    ASSERT_EQ(Dispatch().size(), 1u);  // sent; the program dies before the answer
  }
  EndProcess();
  CReverseWorker worker;
  worker.RestoreFromStore();
  CRequestList waiting;
  g_ReversalQueue.CopyAll(waiting);
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting.front().m_nReversalAttempts, 2u);
  worker.RunPass();
  ASSERT_EQ(Dispatch().size(), 1u);  // the second attempt is sent, and the program dies again
  EndProcess();
  CReverseWorker third;
  third.RestoreFromStore();
  EXPECT_EQ(g_ReversalQueue.GetCount(), 0) << "never a third send";
  EXPECT_EQ(Unsettled(), 0u);
  EXPECT_EQ(sends["6006491234567890"], 2);
  const std::string log = Log();
  EXPECT_NE(log.find("Adding Reversal (Attempt# 2) for this Transaction Acct:XXX...7890 PurchAmt:1250 -- because its "
                     "outcome was unknown at the last stop"),
            std::string::npos);
  EXPECT_NE(log.find("Giving up Reversal (Attempt# 2) for this Transaction Acct:XXX...7890 PurchAmt:1250"),
            std::string::npos);
}

TEST_F(ReversalTest, RestartOfTheInterfacesKeepsWaitingAndInFlightReversals) {
  CReverseWorker worker;
  AddReversal(Sale("1111222233334444"), "ValueLinkTimeout");
  worker.RunPass();                                           // moved into g_TranQueue, in flight
  AddReversal(Sale("5555666677778888"), "ValueLinkTimeout");  // still waiting
  worker.Stop();
  g_TranQueue.RemoveAll();  // the view empties the queue at the next start
  worker.RestoreFromStore();
  CRequestList waiting;
  g_ReversalQueue.CopyAll(waiting);
  ASSERT_EQ(waiting.size(), 2u) << "nothing doubled, nothing lost";
  EXPECT_EQ(waiting.front().m_strAcctNo, "5555666677778888");
  EXPECT_EQ(waiting.front().m_nReversalAttempts, 1u);
  EXPECT_EQ(waiting.back().m_strAcctNo, "1111222233334444");
  EXPECT_EQ(waiting.back().m_nReversalAttempts, 2u);
  Round(worker, TRANSTATUS_REPLY_READY);
  EXPECT_EQ(g_TranQueue.GetCount() + g_ReversalQueue.GetCount(), 0);
  EXPECT_EQ(Unsettled(), 0u);
}

TEST_F(ReversalTest, UnusableJournalLeavesReversalsWorkingInMemory) {
  platform::GetSettings().Set("crypto", "key_store_dir", dir.File("not-a-folder"));
  dir.Write("not-a-folder", "a file where the key folder should be");
  CReverseWorker worker;
  AddReversal(Sale(), "ValueLinkTimeout");
  Round(worker, TRANSTATUS_REPLY_READY);
  EXPECT_EQ(g_TranQueue.GetCount() + g_ReversalQueue.GetCount(), 0);
  EXPECT_EQ(sends["6006491234567890"], 1);
  EXPECT_NE(Log().find("Reversal store could not be opened - reversals are kept in memory only"), std::string::npos);
}

TEST_F(ReversalTest, WorkerThreadStartsStopsAndMovesReversalsAddedWhileStopped) {
  CReverseWorker worker;
  EXPECT_TRUE(worker.Stop()) << "never started";
  AddReversal(Sale(), "ValueLinkTimeout");
  ASSERT_TRUE(worker.Start());
  EXPECT_TRUE(worker.Start()) << "already running";
  platform::CEvent never(true);
  for (int i = 0; i < 1000 && g_TranQueue.GetCount() == 0; ++i) never.Wait(10);  // up to 10 s
  EXPECT_EQ(g_TranQueue.GetCount(), 1);
  EXPECT_EQ(g_ReversalQueue.GetCount(), 0);
  EXPECT_TRUE(worker.Stop());
  EXPECT_TRUE(worker.Stop());
}

TEST_F(ReversalTest, SettlingAfterTheHostSideStoppedSavesAttempts) {
  CReverseWorker worker;
  AddReversal(Sale("5555666677778888"), "ValueLinkTimeout");
  worker.RunPass();
  const std::vector<CRequest> sent = Dispatch();
  ASSERT_EQ(sent.size(), 1u);
  AddReversal(Sale("1111222233334444"), "ValueLinkTimeout");
  worker.RunPass();  // moved in, but the host side stops before it dispatches it
  worker.Stop();
  Finish(sent[0], TRANSTATUS_REPLY_READY);  // answered while the ValueLink worker stopped
  worker.SettleAfterHostSideStopped();
  g_TranQueue.RemoveAll();  // the next start of the interfaces
  worker.RestoreFromStore();
  CRequestList waiting;
  g_ReversalQueue.CopyAll(waiting);
  ASSERT_EQ(waiting.size(), 1u) << "the answered one is settled, not sent again";
  EXPECT_EQ(waiting.front().m_strAcctNo, "1111222233334444");
  EXPECT_EQ(waiting.front().m_nReversalAttempts, 1u) << "never dispatched, so no attempt used";
  Round(worker, TRANSTATUS_REPLY_READY);
  EXPECT_EQ(Unsettled(), 0u);
  EXPECT_EQ(sends["1111222233334444"], 1);
  EXPECT_EQ(sends["5555666677778888"], 1);
}

TEST_F(ReversalTest, PendingReversalIsStoredBeforeTheSendAndDroppedWhenNotNeeded) {
  ASSERT_TRUE(reversals::EnsureStoreOpen(false));
  CReverseWorker worker;
  CRequest sale = Sale();
  std::string error;
  ASSERT_TRUE(StorePendingReversal(sale, &error)) << error;
  ASSERT_NE(sale.m_nPendingReversalId, 0u);
  const std::optional<CReversalStore::SRow> row = reversals::Store().Find(sale.m_nPendingReversalId);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->state, EReversalState::Pending);
  EXPECT_EQ(row->record.m_nTranCode, TRAN_REVERSAL);
  EXPECT_EQ(row->record.m_nReversalAttempts, 1u);
  worker.RestoreFromStore();
  worker.RunPass();
  EXPECT_EQ(g_TranQueue.GetCount() + g_ReversalQueue.GetCount(), 0) << "not sent while this run lasts";

  CRequest copy = sale;  // the record as it comes back from the queue
  DropPendingReversal(copy);
  EXPECT_EQ(copy.m_nPendingReversalId, 0u);
  DropPendingReversal(copy);  // harmless with no id
  EXPECT_EQ(Unsettled(), 0u);
  EndProcess();
  worker.RestoreFromStore();
  EXPECT_EQ(g_ReversalQueue.GetCount(), 0) << "the drop reached the disk";
  EXPECT_EQ(Unsettled(), 0u);
}

TEST_F(ReversalTest, AddReversalTurnsThePendingRowIntoTheQueuedReversal) {
  CReverseWorker worker;
  CRequest sale = Sale();
  std::string error;
  ASSERT_TRUE(StorePendingReversal(sale, &error)) << error;
  const uint64_t id = sale.m_nPendingReversalId;
  AddReversal(sale, "of TIMEOUT (IP) from Datawire.");
  ASSERT_EQ(Unsettled(), 1u) << "no second row";
  EXPECT_EQ(reversals::Store().Find(id)->state, EReversalState::Queued);
  AddReversal(sale, "of TIMEOUT (IP) from Datawire.");  // the same transaction again
  EXPECT_EQ(g_ReversalQueue.GetCount(), 1) << "one reversal for one transaction";
  CRequest stale = sale;
  DropPendingReversal(stale);  // a stale id never drops a queued reversal
  EXPECT_EQ(Unsettled(), 1u);

  Round(worker, TRANSTATUS_REPLY_READY);
  EXPECT_EQ(Unsettled(), 0u);
  EXPECT_EQ(sends["6006491234567890"], 1);
}

// The program is killed after every step of a reversal's life, from the pending row to the
// settled second attempt, and started again: no reversal is lost, none is sent a third time.
TEST_F(ReversalTest, KilledAtAnyStepNoReversalIsLostOrSentAThirdTime) {
  const char* const account = "6006491234567890";
  CRequest sale;
  std::unique_ptr<CReverseWorker> worker;
  std::vector<CRequest> sent;
  const std::vector<std::function<void()>> steps = {
      [&] {
        std::string error;
        ASSERT_TRUE(StorePendingReversal(sale, &error)) << error;
      },
      [&] { AddReversal(sale, "of TIMEOUT (IP) from Datawire."); },
      [&] { worker->RunPass(); },  // in flight
      [&] { sent = Dispatch(); },  // first send
      [&] { Finish(sent.at(0), TRANSTATUS_FAILED, "lost"); },
      [&] { worker->RunPass(); },  // the second attempt queued
      [&] { worker->RunPass(); },  // in flight
      [&] { sent = Dispatch(); },  // second send
      [&] { Finish(sent.at(0), TRANSTATUS_REPLY_READY); },
      [&] { worker->RunPass(); },  // settled
  };
  for (size_t kill = 0; kill <= steps.size(); ++kill) {
    EndProcess();
    fs::remove(dir.File("ReversalStore.db"));
    fs::remove(dir.File("ReversalStore.db-wal"));
    fs::remove(dir.File("ReversalStore.db-shm"));
    fs::remove(dir.File("keys/ReversalStore.key"));  // a new site: no store, no key
    sends.clear();
    sale = Sale(account);
    worker = std::make_unique<CReverseWorker>();
    for (size_t step = 0; step < kill; ++step) steps[step]();
    worker.reset();
    EndProcess();  // killed: what is not on the disk is gone

    CReverseWorker restarted;
    restarted.RestoreFromStore();
    for (int round = 0; round < 4; ++round) Round(restarted, TRANSTATUS_REPLY_READY);
    EXPECT_LE(sends[account], 2) << "killed after step " << kill;
    EXPECT_GE(sends[account], kill >= 1 ? 1 : 0) << "the stored reversal was lost, killed after step " << kill;
    EXPECT_EQ(Unsettled(), 0u) << kill;
    EXPECT_EQ(g_TranQueue.GetCount() + g_ReversalQueue.GetCount(), 0) << kill;
  }
}

// A full disk while reversals are pending and after: a transaction whose reversal cannot be
// stored is not sent; reversals already under way go out from memory, each at most twice, and
// the store catches up once the disk has room again.
TEST_F(ReversalTest, FullDiskKeepsTheTwoAttemptRuleAndTheStoreCatchesUp) {
  testsupport::CFixedTick tick(1000);
  const std::string storeFile = dir.File("ReversalStore.db");
  bool full = false;
  platform::SetFileFaultHookForTest([&](platform::FileCall call, const std::string& path) {
    return full && path.rfind(storeFile, 0) == 0 && call == platform::FileCall::Write ? ENOSPC : 0;
  });
  CReverseWorker worker;
  CRequest first = Sale("1111222233334444");
  CRequest second = Sale("5555666677778888");
  std::string error;
  ASSERT_TRUE(StorePendingReversal(first, &error)) << error;
  ASSERT_TRUE(StorePendingReversal(second, &error)) << error;
  full = true;
  CRequest refused = Sale("9999000011112222");
  EXPECT_FALSE(StorePendingReversal(refused, &error));
  EXPECT_NE(error, "");
  EXPECT_EQ(refused.m_nPendingReversalId, 0u) << "not stored, so not to be sent";

  AddReversal(first, "of TIMEOUT (IP) from Datawire.");
  DropPendingReversal(second);  // declined
  for (int round = 0; round < 4; ++round) {
    Round(worker, TRANSTATUS_FAILED, "no host");
    tick.Advance(500);
  }
  EXPECT_EQ(sends["1111222233334444"], 2) << "twice, whatever the disk does";
  EXPECT_EQ(sends["5555666677778888"], 0);
  EXPECT_EQ(Unsettled(), 0u);
  EXPECT_TRUE(reversals::Store().Behind());

  full = false;
  tick.Advance(60000);
  worker.RunPass();
  EXPECT_FALSE(reversals::Store().Behind());
  platform::SetFileFaultHookForTest(nullptr);
  EndProcess();
  worker.RestoreFromStore();
  EXPECT_EQ(g_ReversalQueue.GetCount(), 0) << "the disk holds the settled state";
  const std::string log = Log();
  EXPECT_EQ(Count(log, "cannot be written"), 1u) << "one line for the episode";
  EXPECT_EQ(Count(log, "changes caught up"), 1u);
}

// A stop soon after a full disk, inside the store's back-off: the stop writes what the disk
// refused at once, so a restart sends no settled reversal again; when the disk still refuses,
// the stop says how many changes were lost, and what the restart sends again stays within two
// attempts.
TEST_F(ReversalTest, StopAfterAFullDiskWritesTheSettledStateAtOnceOrSaysWhatIsLost) {
  for (bool diskBack : {true, false}) {
    SCOPED_TRACE(diskBack ? "disk back before the stop" : "disk full at the stop");
    testsupport::CFixedTick tick(1000);
    const std::string storeFile = dir.File("ReversalStore.db");
    std::atomic<bool> full{false};
    platform::SetFileFaultHookForTest([&](platform::FileCall call, const std::string& path) {
      return full && path.rfind(storeFile, 0) == 0 && call == platform::FileCall::Write ? ENOSPC : 0;
    });
    sends.clear();
    auto worker = std::make_unique<CReverseWorker>();
    const std::vector<std::string> accounts = {"1111222233334444", "5555666677778888", "9999000011112222"};
    for (const std::string& account : accounts) AddReversal(Sale(account), "of TIMEOUT (IP) from Datawire.");
    worker->RunPass();  // in flight, on the disk
    full = true;
    for (const CRequest& r : Dispatch()) Finish(r, TRANSTATUS_REPLY_READY);
    worker->RunPass();  // settled in memory only
    ASSERT_EQ(Unsettled(), 0u);
    ASSERT_TRUE(reversals::Store().Behind());
    worker.reset();
    tick.Advance(200);  // the stop comes long before the store's next try
    full = !diskBack;
    const size_t unwritten = CloseReversalStore();
    platform::SetFileFaultHookForTest(nullptr);
    EXPECT_EQ(unwritten, diskBack ? 0u : accounts.size());
    EndProcess();

    CReverseWorker restarted;
    restarted.RestoreFromStore();
    for (int round = 0; round < 4; ++round) Round(restarted, TRANSTATUS_REPLY_READY);
    for (const std::string& account : accounts) {
      EXPECT_EQ(sends[account], diskBack ? 1 : 2) << account;
    }
    EXPECT_EQ(Unsettled(), 0u);
    EndProcess();
    fs::remove(storeFile);
    fs::remove(storeFile + "-wal");
    fs::remove(storeFile + "-shm");
    fs::remove(dir.File("keys/ReversalStore.key"));
  }
  const std::string log = Log();
  EXPECT_EQ(Count(log, "changes caught up"), 1u) << "the stop's write, disk back";
  EXPECT_EQ(Count(log, "3 reversal changes could not be written to the reversal store " + dir.File("ReversalStore.db") +
                           " at the stop - those reversals may be sent again at the next start"),
            1u)
      << log;
}

// A reversal that the host side keeps returning unsent waits 1 s, 2 s, 4 s ... up to a minute
// before it is taken again, stays queued, and is written to the disk only when it changes.
TEST_F(ReversalTest, ReversalThatKeepsGoingOutUnsentBacksOffAndStaysQueued) {
  testsupport::CFixedTick tick(1000);
  CReverseWorker worker;
  AddReversal(Sale(), "ValueLinkTimeout");
  int writes = 0;
  const std::string storeFile = dir.File("ReversalStore.db");
  platform::SetFileFaultHookForTest([&](platform::FileCall call, const std::string& path) {
    if (call == platform::FileCall::Write && path.rfind(storeFile, 0) == 0) ++writes;
    return 0;
  });
  std::vector<uint32_t> taken;  // ms after the start at which it went out again
  std::vector<int> writesAt;
  for (uint32_t ms = 0; ms <= 300000; ms += 300) {
    tick.Set(1000 + ms);
    worker.RunPass();
    CRequestList moved;
    g_TranQueue.CopyAll(moved);
    for (CRequest& r : moved) {
      if (r.m_nStatus != TRANSTATUS_NEW) continue;
      taken.push_back(ms);
      writesAt.push_back(writes);
      r.m_nStatus = TRANSTATUS_NOT_DISPATCHED;  // e.g. 4024: no host to send it to
      g_TranQueue.Update(r.m_nQueueId, r);
    }
  }
  platform::SetFileFaultHookForTest(nullptr);
  ASSERT_GE(taken.size(), 9u);
  std::vector<uint32_t> waits;
  for (size_t i = 1; i < taken.size(); ++i) waits.push_back(taken[i] - taken[i - 1]);
  // Each wait is the delay plus the pass that notices the unsent status (at most 300 ms).
  const uint32_t delays[] = {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000};
  for (size_t i = 0; i < std::size(delays); ++i) {
    EXPECT_GE(waits[i], delays[i]) << i;
    EXPECT_LE(waits[i], delays[i] + 600) << i;
  }
  EXPECT_LT(taken.size(), 14u) << "not every 300 ms";
  for (size_t i = 1; i < writesAt.size(); ++i)
    EXPECT_LE(writesAt[i] - writesAt[i - 1], 2 * 2) << "queued and in flight again, nothing while it waits";
  EXPECT_EQ(Unsettled(), 1u) << "never dropped";
  EXPECT_EQ(g_TranQueue.GetCount() + g_ReversalQueue.GetCount(), 1) << "still queued";
  EXPECT_EQ(reversals::Store().Rows().at(0).record.m_nReversalAttempts, 1u) << "no attempt used";

  tick.Advance(61000);
  Round(worker, TRANSTATUS_REPLY_READY);
  EXPECT_EQ(Unsettled(), 0u);
  EXPECT_EQ(sends["6006491234567890"], 1);
}

// The start refuses a working folder or store that cannot be written and a store whose key
// does not fit, with a message that names the files and what to do.
TEST_F(ReversalTest, StartIsRefusedWhenTheStoreCannotBeUsed) {
  std::string error;
  ASSERT_TRUE(OpenReversalStore(&error)) << error;
  AddReversal(Sale(), "ValueLinkTimeout");
  EndProcess();
  const std::string keyFile = dir.File("keys/ReversalStore.key");
  const std::string key = dir.Read("keys/ReversalStore.key");
  struct Case {
    const char* why;
    std::function<void()> make;
    std::string named;
  } cases[] = {
      {"read-only working folder",
       [&] {
         platform::SetFileFaultHookForTest([&](platform::FileCall call, const std::string& path) {
           return path.rfind(dir.Path(), 0) == 0 && path.rfind(dir.File("keys"), 0) != 0 &&
                          (call == platform::FileCall::Create || call == platform::FileCall::Write)
                      ? EROFS
                      : 0;
         });
       },
       dir.Path()},
      {"lost key", [&] { fs::remove(keyFile); }, keyFile},
  };
  for (const Case& c : cases) {
    c.make();
    error.clear();
    EXPECT_FALSE(OpenReversalStore(&error)) << c.why;
    platform::SetFileFaultHookForTest(nullptr);
    EXPECT_NE(error.find(c.named), std::string::npos) << error;
    EXPECT_NE(error.find("ReversalStore.db"), std::string::npos) << error;
    EXPECT_FALSE(reversals::Store().IsOpen());
    EndProcess();
    dir.Write("keys/ReversalStore.key", key);
  }
  ASSERT_TRUE(OpenReversalStore(&error)) << error;
  EXPECT_EQ(Unsettled(), 1u) << "the store was left as it was";
}
