#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/Logger.h"
#include "engine/TranQueue.h"
#include "engine/reversal/Reversal.h"
#include "engine/reversal/ReversalWorker.h"
#include "platform/Event.h"
#include "platform/Files.h"
#include "platform/Settings.h"
#include "platform/Thread.h"
#include "tests/support/TempFolder.h"

namespace {

// Waits for a condition, looking again every few milliseconds, for at most timeoutMs.
template <typename Pred>
bool WaitFor(Pred pred, int timeoutMs = 30000) {
  platform::CEvent never(true);
  for (int waited = 0; waited < timeoutMs; waited += 5) {
    if (pred()) return true;
    never.Wait(5);
  }
  return pred();
}

std::string Account(int n) {
  std::string digits = std::to_string(100000 + n);
  return "6006490000" + digits;
}

// A working folder with its own key store and log, the reversal store started afresh in it and
// both queues empty; all of it put back when the test ends, however it ends.
class ReversalConcurrency : public ::testing::Test {
protected:
  void SetUp() override {
    platform::GetSettings().Set("crypto", "key_store_dir", dir.File("keys"));
    ASSERT_TRUE(platform::CreateFolder(dir.File("logs")));
    logger = std::make_unique<CLogWriter>(dir.File("logs"));
    reversals::SetLoggerForTest(logger.get());
    reversals::ResetForTest();
    g_TranQueue.RemoveAll();
    g_ReversalQueue.RemoveAll();
  }
  void TearDown() override {
    reversals::SetLoggerForTest(nullptr);
    if (logger) logger->Stop();
    reversals::ResetForTest();
    g_TranQueue.RemoveAll();
    g_ReversalQueue.RemoveAll();
    platform::GetSettings().Set("crypto", "key_store_dir", "");
  }

  testsupport::CTempFolder dir;
  testsupport::CWorkFolderScope scope{dir.Path()};
  std::unique_ptr<CLogWriter> logger;
};

}  // namespace

// Several threads add reversals while the worker runs, a stand-in for the ValueLink side sends
// them (every even account's first attempt fails), and lane threads work on their own records
// in the same queue. Every reversal settles, each sent as often as its outcome demands.
TEST_F(ReversalConcurrency, AddersWorkerValueLinkAndLanesTogether) {
  constexpr int kAdders = 3;
  constexpr int kPerAdder = 20;
  constexpr int kTotal = kAdders * kPerAdder;
  std::mutex sendsLock;
  std::map<std::string, int> sends;
  std::atomic<int> answered{0};  // final answers given by the stand-in
  platform::CEvent stop(true);

  CReverseWorker worker;
  ASSERT_TRUE(worker.Start());

  std::vector<std::unique_ptr<platform::CThread>> threads;
  for (int a = 0; a < kAdders; ++a) {
    threads.push_back(std::make_unique<platform::CThread>());
    ASSERT_TRUE(threads.back()->Start([a] {
      for (int i = 0; i < kPerAdder; ++i) {
        CRequest sale;
        sale.m_nTranCode = TRAN_SALE;
        sale.m_strAcctNo = Account(a * kPerAdder + i);
        sale.m_strPurchaseAmount = "100";
        sale.m_HostData.strHostRequest = "SV.1";
        AddReversal(sale, "ValueLinkTimeout");
      }
    }));
  }
  // The ValueLink side: sends new reversals and answers sent ones on its next pass.
  threads.push_back(std::make_unique<platform::CThread>());
  ASSERT_TRUE(threads.back()->Start([&] {
    while (stop.Wait(2) == platform::WAIT_TIMEOUT) {
      CRequestList all;
      g_TranQueue.CopyAll(all);
      for (CRequest& r : all) {
        if (r.m_nTranCode != TRAN_REVERSAL) continue;
        if (r.m_nStatus == TRANSTATUS_NEW) {
          r.m_nStatus = TRANSTATUS_SENT;
          g_TranQueue.Update(r.m_nQueueId, r);
          std::lock_guard<std::mutex> guard(sendsLock);
          ++sends[r.m_strAcctNo];
        } else if (r.m_nStatus == TRANSTATUS_SENT) {
          const bool even = (r.m_strAcctNo.back() - '0') % 2 == 0;
          const bool fail = even && r.m_nReversalAttempts == 1;
          r.m_nStatus = fail ? TRANSTATUS_FAILED : TRANSTATUS_REPLY_READY;
          r.m_HostData.strTransportErrorText = "Receive timeout";
          r.m_bMayHaveReachedHost = true;
          g_TranQueue.Update(r.m_nQueueId, r);
          if (!fail) ++answered;
        }
      }
    }
  }));
  // Lanes: their own records come and go in the same queue.
  for (int lane = 0; lane < 2; ++lane) {
    threads.push_back(std::make_unique<platform::CThread>());
    ASSERT_TRUE(threads.back()->Start([&, lane] {
      while (!stop.IsSet()) {
        CRequest r;
        r.m_nTranCode = TRAN_BALANCE;
        r.m_nStatus = TRANSTATUS_REPLY_READY;
        r.m_strClientId = "10.0.0." + std::to_string(lane) + ":0001";
        g_TranQueue.Add(r);
        r.m_nStatus = TRANSTATUS_FINISHED;
        g_TranQueue.Update(r.m_nQueueId, r);
        CRequest back;
        g_TranQueue.GetById(r.m_nQueueId, back);
        g_TranQueue.Remove(r.m_nQueueId);
      }
    }));
  }

  const bool settled = WaitFor([&] {
    if (answered.load() < kTotal) return false;
    if (g_ReversalQueue.GetCount() != 0) return false;
    CRequestList all;
    g_TranQueue.CopyAll(all);
    for (const CRequest& r : all)
      if (r.m_nTranCode == TRAN_REVERSAL) return false;
    return reversals::Store().Rows().empty();
  });
  stop.Set();
  for (auto& t : threads) t->Join();
  EXPECT_TRUE(worker.Stop());
  EXPECT_TRUE(settled);

  std::lock_guard<std::mutex> guard(sendsLock);
  EXPECT_EQ(sends.size(), static_cast<size_t>(kTotal));
  for (const auto& [account, count] : sends) {
    const bool even = (account.back() - '0') % 2 == 0;
    EXPECT_EQ(count, even ? 2 : 1) << account;
  }
}

// Two threads reverse the same stored transaction at once (the host side and the lane session
// can both find its outcome uncertain): its pending row becomes one chain, never two.
TEST_F(ReversalConcurrency, OnePendingTransactionReversedTwiceAtOnceMakesOneChain) {
  constexpr int kTransactions = 40;
  std::vector<CRequest> sales(kTransactions);
  for (int i = 0; i < kTransactions; ++i) {
    sales[i].m_nTranCode = TRAN_SALE;
    sales[i].m_strAcctNo = Account(i);
    sales[i].m_HostData.strHostRequest = "SV.1";
    std::string error;
    ASSERT_TRUE(StorePendingReversal(sales[i], &error)) << error;
  }
  std::vector<std::unique_ptr<platform::CThread>> threads;
  for (int t = 0; t < 2; ++t) {
    threads.push_back(std::make_unique<platform::CThread>());
    ASSERT_TRUE(threads.back()->Start([&sales] {
      for (const CRequest& sale : sales) AddReversal(sale, "ValueLinkTimeout");
    }));
  }
  for (auto& t : threads) t->Join();
  EXPECT_EQ(g_ReversalQueue.GetCount(), kTransactions);
  const auto rows = reversals::Store().Rows();
  EXPECT_EQ(rows.size(), static_cast<size_t>(kTransactions));
  for (const auto& row : rows) EXPECT_EQ(row.state, EReversalState::Queued);
}
