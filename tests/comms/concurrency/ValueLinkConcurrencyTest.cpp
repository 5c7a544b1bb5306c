// The ValueLink worker under load and under a racing stop: lanes' threads adding records while
// the processing thread dispatches them (never more than 64 request threads), and a Stop that
// meets outcomes the dial-backup worker is writing at the same moment.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "comms/datawire/ValueLinkProcessor.h"
#include "engine/reversal/Reversal.h"
#include "tests/comms/HostSideRecords.h"
#include "tests/comms/VxnTestHost.h"

namespace {

using namespace vxntest;

class ValueLinkConcurrency : public HostSideTest {
protected:
  void SetUp() override {
    HostSideTest::SetUp();
    platform::GetSettings().Set("crypto", "key_store_dir", m_folder.File("keys"));
    g_TranQueue.RemoveAll();
    g_ReversalQueue.RemoveAll();
  }
  void TearDown() override {
    g_TranQueue.RemoveAll();
    g_ReversalQueue.RemoveAll();
    g_DialLineUpEvent.Reset();
    reversals::ResetForTest();
    HostSideTest::TearDown();
  }
  int CountStatus(int status) {
    CRequestList all;
    g_TranQueue.CopyAll(all);
    return static_cast<int>(
        std::count_if(all.begin(), all.end(), [&](const CRequest& r) { return r.m_nStatus == status; }));
  }
};

TEST_F(ValueLinkConcurrency, RecordsFromManyLanesAreAllAnsweredWithAtMost64InFlight) {
  SetParams({{PARAM_TRANSPORT_METHOD, "1"}, {PARAM_DO_NOT_CONNECT_ON_STARTUP, "Y"}});
  g_DialLineUpEvent.Set();
  CFakeDialWorker dial;
  CValueLinkProcessor processor;
  ASSERT_TRUE(processor.Start());
  std::atomic<int> most{0};
  std::atomic<bool> adding{true};
  std::thread watcher([&] {
    while (adding.load() || processor.GetInFlight() > 0) {
      const int now = processor.GetInFlight();
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> lanes;
  for (int lane = 0; lane < 6; ++lane) {
    lanes.emplace_back([lane] {
      for (int i = 0; i < 50; ++i) QueuedRecord(i % 3 == 0 ? TRAN_BALANCE : TRAN_SALE, "lane:" + std::to_string(lane));
    });
  }
  for (std::thread& t : lanes) t.join();
  EXPECT_TRUE(WaitUntil([&] { return CountStatus(TRANSTATUS_REPLY_READY) == 300; }));
  adding = false;
  watcher.join();
  processor.Stop();
  EXPECT_LE(most.load(), CValueLinkProcessor::kMaxInFlight);
  EXPECT_GT(most.load(), 0);
}

TEST_F(ValueLinkConcurrency, AStopNeverOverwritesAnOutcomeTheDialWorkerWrote) {
  SetParams({{PARAM_TRANSPORT_METHOD, "2"}});
  for (int round = 0; round < 5; ++round) {
    g_TranQueue.RemoveAll();
    CFakeDialWorker dial;
    dial.Pause(true);
    CValueLinkProcessor processor;
    ASSERT_TRUE(processor.Start());
    for (int i = 0; i < 20; ++i) QueuedRecord(TRAN_BALANCE);
    ASSERT_TRUE(WaitUntil([&] { return CountStatus(TRANSTATUS_WAIT_DIAL) == 20; }));
    dial.Pause(false);  // the dial worker answers while the worker stops
    processor.Stop();
    dial.Stop();
    const int answered = dial.Handled();
    // Every record the dial worker answered keeps its answer (10) or was taken up (7); the
    // ones it had not taken when the stop came were withdrawn and failed, never to be sent.
    EXPECT_EQ(CountStatus(TRANSTATUS_DIAL_REPLY) + CountStatus(TRANSTATUS_REPLY_READY), answered) << round;
    EXPECT_EQ(CountStatus(TRANSTATUS_FAILED) + answered, 20) << round;
    EXPECT_EQ(CountStatus(TRANSTATUS_WAIT_DIAL), 0) << round;
  }
}

}  // namespace

namespace {

// Lanes go away while the dial worker holds their Sales: request threads, the dial worker and
// the lanes' removals race, and still every approved Sale whose lane went is reversed once and
// every other keeps its pending reversal for its lane.
TEST_F(ValueLinkConcurrency, LanesGoneMidExchangeHaveTheirApprovedSalesReversedOnce) {
  SetParams({{PARAM_TRANSPORT_METHOD, "2"}});
  ASSERT_TRUE(reversals::EnsureStoreOpen(false));
  std::atomic<int> removed{0};
  CFakeDialWorker dial(TRANSTATUS_DIAL_REPLY, [&](CRequest& r) {
    if (r.m_nQueueId % 2 == 0) {
      g_TranQueue.Remove(r.m_nQueueId);  // its lane's drain ran out
      ++removed;
    }
  });
  CValueLinkProcessor processor;
  ASSERT_TRUE(processor.Start());
  constexpr int kSales = 24;
  std::vector<std::thread> lanes;
  for (int i = 0; i < kSales; ++i) lanes.emplace_back([] { QueuedRecord(TRAN_SALE); });
  for (std::thread& lane : lanes) lane.join();
  ASSERT_TRUE(WaitUntil([&] { return dial.Handled() == kSales && processor.GetInFlight() == 0; }));
  processor.Stop();
  dial.Stop();
  int pending = 0, queued = 0;
  for (const auto& row : reversals::Store().Rows()) {
    pending += row.state == EReversalState::Pending;
    queued += row.state == EReversalState::Queued;
  }
  EXPECT_EQ(queued, removed.load());
  EXPECT_EQ(g_ReversalQueue.GetCount(), removed.load());
  EXPECT_EQ(pending, kSales - removed.load());
  EXPECT_EQ(CountStatus(TRANSTATUS_REPLY_READY), kSales - removed.load());
}

}  // namespace
