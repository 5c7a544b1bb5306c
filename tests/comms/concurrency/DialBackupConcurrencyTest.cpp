// The dial worker sharing g_TranQueue with several request threads that hand records over and
// poll for their outcome, as the ValueLink worker's threads do, and a Stop that comes while
// records are still being handed over.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/comms/DialWorkerFixture.h"

namespace {

using testsupport::WaitUntil;

using DialBackupConcurrencyTest = testsupport::DialWorkerTest;

TEST_F(DialBackupConcurrencyTest, RecordsFromManyThreadsShareOneCall) {
  StartWorker();
  constexpr int kThreads = 4, kEach = 3;
  std::atomic<int> replies{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        g_DialLineUpEvent.IsSet();  // tested without a lock, as the request threads do
        if (Outcome(HandOver(TRAN_SALE, "SV." + std::to_string(t) + "." + std::to_string(i))).m_nStatus ==
            TRANSTATUS_DIAL_REPLY)
          ++replies;
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(replies.load(), kThreads * kEach);
  EXPECT_EQ(modem.Frames().size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(modem.Dials(), 1);
}

TEST_F(DialBackupConcurrencyTest, StopWhileRecordsArriveLeavesEachOneDecidedOrWaiting) {
  StartWorker();
  std::atomic<bool> handing{true};
  std::vector<int> ids;
  std::thread producer([&] {
    while (handing) {
      ids.push_back(HandOver(TRAN_SALE, "SV.x"));
      WaitUntil([&] { return !handing.load(); }, 2);
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return modem.Frames().size() >= 3; }));
  std::thread reader([] {
    for (int i = 0; i < 200; ++i) IsDialWorkerRunning();
  });
  worker.Stop();
  handing = false;
  producer.join();
  reader.join();
  EXPECT_FALSE(IsDialWorkerRunning());
  // Every record is either answered, failed with a reason, or still waits for the next start.
  for (int id : ids) {
    CRequest r;
    ASSERT_TRUE(g_TranQueue.GetById(id, r));
    if (r.m_nStatus == TRANSTATUS_WAIT_DIAL) continue;
    EXPECT_TRUE(r.m_nStatus == TRANSTATUS_DIAL_REPLY || !r.m_HostData.strTransportErrorText.empty()) << r.m_nStatus;
  }
}

}  // namespace
