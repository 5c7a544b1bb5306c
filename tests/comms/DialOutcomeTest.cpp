// The dial path and the reversal store: which pending rows and queued reversals each dial outcome
// leaves (approved, declined, failed dial, frame never sent, failed exchange, stop during the
// retry pause, lane gone mid-exchange), a hand-off whose store-first write fails, a stop right
// after the dial worker's answer, a stop that cuts off an exchange (its reversal goes out at the
// next start), and a reversal dispatched before the dial worker runs.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "comms/datawire/HostList.h"
#include "comms/datawire/ValueLinkProcessor.h"
#include "comms/transport/DialHandOver.h"
#include "core/Logger.h"
#include "engine/reversal/Reversal.h"
#include "engine/reversal/ReversalWorker.h"
#include "platform/FileFaults.h"
#include "platform/Files.h"
#include "tests/comms/HostSideRecords.h"
#include "tests/comms/VxnTestHost.h"

namespace {

using namespace vxntest;

class DialOutcomeTest : public HostSideTest {
protected:
  void SetUp() override {
    HostSideTest::SetUp();
    platform::GetSettings().Set("crypto", "key_store_dir", m_folder.File("keys"));
    ASSERT_TRUE(platform::CreateFolder(m_folder.File("logs")));
    m_logger = std::make_unique<CLogWriter>(m_folder.File("logs"));
    reversals::SetLoggerForTest(m_logger.get());
    g_TranQueue.RemoveAll();
    g_ReversalQueue.RemoveAll();
    ASSERT_TRUE(reversals::EnsureStoreOpen(false));
    SetParams({{PARAM_TRANSPORT_METHOD, "2"}});
  }
  void TearDown() override {
    valuelink::SetDialRetryPauseHookForTest(nullptr);
    platform::SetFileFaultHookForTest(nullptr);
    g_TranQueue.RemoveAll();
    g_ReversalQueue.RemoveAll();
    g_DialLineUpEvent.Reset();
    reversals::ResetForTest();
    reversals::SetLoggerForTest(nullptr);
    m_logger->Stop();
    HostSideTest::TearDown();
  }

  CRequest Road(CRequest record) { return RunRequestThreadSteps(record); }
  int Rows(EReversalState state) {
    int n = 0;
    for (const auto& row : reversals::Store().Rows()) n += row.state == state;
    return n;
  }
  std::string Log() {
    m_logger->Stop();
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(m_folder.File("logs"))) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      all += text.str();
    }
    return all;
  }
  void Reset() {
    g_TranQueue.RemoveAll();
    g_ReversalQueue.RemoveAll();
    for (const auto& row : reversals::Store().Rows()) reversals::Store().Remove(row.id);
    g_ValueLinkStopEvent.Reset();
    g_DialLineUpEvent.Reset();
    valuelink::SetDialRetryPauseHookForTest(nullptr);
  }

  std::unique_ptr<CLogWriter> m_logger;
};

TEST_F(DialOutcomeTest, EachDialOutcomeLeavesExactlyTheRightPendingRowsAndReversals) {
  const auto laneGone = [](CRequest& r) { g_TranQueue.Remove(r.m_nQueueId); };  // its 300 s drain ran out
  struct Case {
    const char* why;
    int dialStatus;
    bool frameSent;  // for status 11
    bool lineUp;     // one retry allowed
    bool stopInRetryPause;
    bool removeRecord;
    std::string reply;
    int status;   // the record as its request thread leaves it
    int pending;  // rows left pending (an approved reply waits for the lane's send)
    int queued;   // reversals queued
    int dialSends;
  } cases[] = {
      {"approved", TRANSTATUS_DIAL_REPLY, true, false, false, false, ApprovedHostReply(), TRANSTATUS_REPLY_READY, 1, 0,
       1},
      {"declined", TRANSTATUS_DIAL_REPLY, true, false, false, false, DeclinedHostReply(), TRANSTATUS_REPLY_READY, 0, 0,
       1},
      {"failed dial", TRANSTATUS_DIAL_FAILED, false, false, false, false, "", TRANSTATUS_FAILED, 0, 0, 1},
      {"failed dial, then its retry", TRANSTATUS_DIAL_FAILED, false, true, false, false, "", TRANSTATUS_FAILED, 0, 0,
       2},
      {"frame never sent", TRANSTATUS_DIAL_EXCHANGE_FAILED, false, false, false, false, "", TRANSTATUS_FAILED, 0, 0, 1},
      {"exchange failed after the frame", TRANSTATUS_DIAL_EXCHANGE_FAILED, true, true, false, false, "",
       TRANSTATUS_FAILED, 0, 1, 1},
      {"stop during the retry pause", TRANSTATUS_DIAL_FAILED, false, true, true, false, "", TRANSTATUS_FAILED, 0, 0, 1},
      {"lane gone mid-exchange, approved", TRANSTATUS_DIAL_REPLY, true, false, false, true, ApprovedHostReply(),
       TRANSTATUS_REPLY_READY, 0, 1, 1},
      {"lane gone mid-exchange, declined", TRANSTATUS_DIAL_REPLY, true, false, false, true, DeclinedHostReply(),
       TRANSTATUS_REPLY_READY, 0, 0, 1},
      {"lane gone mid-exchange, failed after the frame", TRANSTATUS_DIAL_EXCHANGE_FAILED, true, false, false, true, "",
       TRANSTATUS_FAILED, 0, 1, 1},
  };
  for (const Case& c : cases) {
    Reset();
    CFakeDialWorker dial(c.dialStatus, c.removeRecord ? std::function<void(CRequest&)>(laneGone) : nullptr, c.reply);
    dial.SetFrameSent(c.frameSent);
    if (c.lineUp) g_DialLineUpEvent.Set();
    if (c.stopInRetryPause) valuelink::SetDialRetryPauseHookForTest([] { g_ValueLinkStopEvent.Set(); });
    const CRequest left = Road(QueuedRecord(TRAN_SALE));
    dial.Stop();
    EXPECT_EQ(left.m_nStatus, c.status) << c.why;
    EXPECT_EQ(Rows(EReversalState::Pending), c.pending) << c.why;
    EXPECT_EQ(Rows(EReversalState::Queued), c.queued) << c.why;
    EXPECT_EQ(g_ReversalQueue.GetCount(), c.queued) << c.why;
    EXPECT_EQ(left.m_nPendingReversalId != 0, c.pending == 1) << c.why;
    EXPECT_EQ(dial.Handled(), c.dialSends) << c.why;
  }
  const std::string log = Log();
  EXPECT_NE(log.find("-- because UndeliverableToClient"), std::string::npos);
  EXPECT_NE(log.find("-- because ValueLinkTimeout"), std::string::npos);
}

TEST_F(DialOutcomeTest, AHandOffWhoseStoreFirstWriteFailsSendsNothing) {
  CFakeDialWorker dial;
  platform::SetFileFaultHookForTest([](platform::FileCall call, const std::string& path) {
    return call == platform::FileCall::Write && path.find("ReversalStore") != std::string::npos ? ENOSPC : 0;
  });
  CRequest sale = Road(QueuedRecord(TRAN_SALE));
  platform::SetFileFaultHookForTest(nullptr);
  dial.Stop();
  EXPECT_EQ(dial.Handled(), 0) << "nothing went to the dial worker";
  EXPECT_EQ(sale.m_nStatus, TRANSTATUS_FAILED);
  EXPECT_EQ(sale.m_HostData.strTransportErrorText.rfind("Reversal store cannot be written", 0), 0u);
  // What the lane is told for status 4.
  sale.m_nErrorCode = 4003;
  EXPECT_NE(sale.BuildErrorResponse().find("<QVTXReturnCode>004003</QVTXReturnCode>"), std::string::npos);
  EXPECT_TRUE(reversals::Store().Rows().empty());
}

// The stop comes just after the dial worker wrote its answer, while the request thread waits
// (a poll far longer than the test): the answer is kept and taken up, nothing is overwritten.
TEST_F(DialOutcomeTest, AStopRightAfterTheDialWorkersAnswerKeepsTheAnswer) {
  CHostTiming timing = GetHostTiming();
  timing.dialPollMs = 600000;
  SetHostTimingForTest(timing);
  CFakeDialWorker dial;
  const CRequest sale = QueuedRecord(TRAN_SALE);
  std::thread stopper([&] {
    CRequest queued;
    EXPECT_TRUE(WaitUntil([&] {
      return g_TranQueue.GetById(sale.m_nQueueId, queued) && queued.m_nStatus == TRANSTATUS_DIAL_REPLY;
    })) << "the answer is in the queue";
    g_ValueLinkStopEvent.Set();
  });
  const CRequest left = Road(sale);
  stopper.join();
  dial.Stop();
  EXPECT_EQ(left.m_nStatus, TRANSTATUS_REPLY_READY);
  CRequest queued;
  ASSERT_TRUE(g_TranQueue.GetById(left.m_nQueueId, queued));
  EXPECT_EQ(queued.m_nStatus, TRANSTATUS_REPLY_READY);
  EXPECT_TRUE(queued.m_HostData.bApproved);
  EXPECT_EQ(Rows(EReversalState::Pending), 1) << "kept for the lane's send";
}

// The window restarts the interfaces (Setup's OK, a download) while a dial exchange is under
// way: the stop cuts the request thread's wait off, the pending reversal stays, and the next
// start of the reversal worker queues it; the dial worker never sends a record withdrawn at the
// stop.
TEST_F(DialOutcomeTest, AStopThatCutsOffAnExchangeLeavesItsReversalForTheNextStart) {
  platform::CEvent release(true);
  platform::CEvent taken(true);
  CFakeDialWorker dial(TRANSTATUS_DIAL_REPLY, [&](CRequest&) {
    taken.Set();
    release.Wait(60000);
  });
  std::thread road([&] {
    const CRequest left = Road(QueuedRecord(TRAN_SALE));
    EXPECT_EQ(left.m_nStatus, TRANSTATUS_WAIT_DIAL) << "it keeps the status it last had";
  });
  ASSERT_EQ(taken.Wait(60000), platform::WAIT_OBJECT_0);
  g_ValueLinkStopEvent.Set();
  road.join();
  release.Set();  // the exchange ends after the stop
  ASSERT_TRUE(WaitUntil([&] { return dial.Handled() == 1; }));
  dial.Stop();
  EXPECT_EQ(Rows(EReversalState::Pending), 1);

  // A second record handed over, then the stop before the dial worker takes it.
  g_ValueLinkStopEvent.Reset();
  CFakeDialWorker idle;
  idle.Pause(true);
  std::thread second([&] {
    const CRequest left = Road(QueuedRecord(TRAN_SALE));
    EXPECT_EQ(left.m_nStatus, TRANSTATUS_FAILED) << "withdrawn: never sent";
    EXPECT_EQ(left.m_HostData.strTransportErrorText, "Dial Backup Server Shutting Down.");
  });
  ASSERT_TRUE(WaitUntil([&] {
    CRequestList all;
    g_TranQueue.CopyWithStatus(TRANSTATUS_WAIT_DIAL, all);
    return all.size() == 1;
  }));
  g_ValueLinkStopEvent.Set();
  second.join();
  idle.Pause(false);
  idle.Stop();
  EXPECT_EQ(idle.Handled(), 0);
  EXPECT_EQ(Rows(EReversalState::Pending), 1) << "the withdrawn record's row is dropped";

  // The next start: the queue is emptied, the reversal worker starts.
  g_ValueLinkStopEvent.Reset();
  g_TranQueue.RemoveAll();
  CReverseWorker worker;
  worker.RestoreFromStore();
  CRequestList waiting;
  g_ReversalQueue.CopyAll(waiting);
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting.front().m_nReversalAttempts, 1u);
  EXPECT_EQ(Rows(EReversalState::Pending), 0);
  // With the stop a method-1 record never falls to the dial path either.
  SetParams({{PARAM_TRANSPORT_METHOD, "1"}});
  g_HostList.SetHosts(DeadHost(), "");
  CFakeDialWorker third;
  g_ValueLinkStopEvent.Set();
  const CRequest cut = Road(QueuedRecord(TRAN_SALE));
  third.Stop();
  EXPECT_EQ(cut.m_nStatus, TRANSTATUS_FAILED);
  EXPECT_EQ(third.Handled(), 0);
  g_HostList.SetHosts("", "");
}

// At the start the reversal worker runs before the dial worker: a reversal dispatched in that
// window finds no dial worker, uses no attempt, waits, and goes out once the worker runs.
TEST_F(DialOutcomeTest, AReversalDispatchedBeforeTheDialWorkerRunsWaitsAndIsSentOnce) {
  SetDialWorkerRunning(false);
  CReverseWorker worker;
  ASSERT_TRUE(worker.Start());
  CValueLinkProcessor processor;
  ASSERT_TRUE(processor.Start());
  const CRequest sale = QueuedRecord(TRAN_SALE);
  g_TranQueue.Remove(sale.m_nQueueId);  // answered approved; its lane could not be told
  AddReversal(sale, "UndeliverableToClient");
  ASSERT_TRUE(WaitUntil([&] {
    const auto rows = reversals::Store().Rows();
    return rows.size() == 1 && rows[0].state == EReversalState::Queued &&
           rows[0].record.m_HostData.strTransportErrorText == "Dial Backup is not running.";
  })) << "tried and put back";
  CFakeDialWorker dial;  // the dial worker is up now
  ASSERT_TRUE(WaitUntil([&] { return reversals::Store().Rows().empty(); }));
  processor.Stop();
  worker.Stop();
  dial.Stop();
  EXPECT_EQ(dial.Handled(), 1);
  const std::string log = Log();
  EXPECT_NE(log.find("Holding Reversal (Attempt# 1)"), std::string::npos) << "one line for the wait";
  EXPECT_NE(log.find("(Dial Backup is not running.)"), std::string::npos);
  EXPECT_NE(log.find("Completed Reversal (on Attempt# 1)"), std::string::npos);
  EXPECT_EQ(log.find("PreviousReversalFailed"), std::string::npos);
}

}  // namespace
