/*
 * Runs four writer lanes and one reader against a single queue to show that records stay whole
 * under concurrent use. Each lane adds and updates its own records, copies them back by id and
 * removes them, while the reader keeps copying the whole queue until the last lane is done. Both
 * sides raise one shared flag on a mismatch, which is judged after all threads are joined.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "engine/TranQueue.h"
#include "platform/Thread.h"

TEST(TranQueueConcurrency, LanesAddUpdateAndRemoveWhileReadersCopy) {
  CTranQueue queue;
  constexpr int kLanes = 4;
  constexpr int kPerLane = 400;
  std::vector<std::vector<int>> ids(kLanes);
  std::atomic<int> lanesLeft{kLanes};
  std::atomic<bool> torn{false};

  std::vector<std::unique_ptr<platform::CThread>> threads;
  for (int lane = 0; lane < kLanes; ++lane) {
    threads.push_back(std::make_unique<platform::CThread>());
    ASSERT_TRUE(threads.back()->Start([&, lane] {
      const std::string client = "10.0.0." + std::to_string(lane) + ":0001";
      for (int i = 0; i < kPerLane; ++i) {
        CRequest r;
        r.m_strClientId = client;
        r.m_nStatus = TRANSTATUS_NEW;
        queue.Add(r);
        // Add has written the new id into r, and the update, the copy and the removal below rely
        // on it. A lane appends only to its own vector, so ids needs no lock.
        ids[lane].push_back(r.m_nQueueId);
        r.m_nStatus = TRANSTATUS_REPLY_READY;
        r.m_strResponse = client;
        queue.Update(r.m_nQueueId, r);
      }
      CRequestList mine;
      queue.GetByIds(std::vector<uint32_t>(ids[lane].begin(), ids[lane].end()), mine);
      for (const CRequest& r : mine) {
        if (r.m_strClientId != client || r.m_nStatus != TRANSTATUS_REPLY_READY) torn = true;
        queue.Remove(r.m_nQueueId);
      }
      --lanesLeft;
    }));
  }
  threads.push_back(std::make_unique<platform::CThread>());
  ASSERT_TRUE(threads.back()->Start([&] {
    CRequestList all;
    while (lanesLeft.load() > 0) {
      queue.CopyAll(all);
      // A record still at TRANSTATUS_NEW has no response yet, so only ready ones must match.
      for (const CRequest& r : all)
        if (r.m_nStatus == TRANSTATUS_REPLY_READY && r.m_strResponse != r.m_strClientId) torn = true;
      if (queue.GetCount() < 0) torn = true;
    }
  }));
  for (auto& t : threads) t->Join();

  std::set<int> unique;
  for (const auto& laneIds : ids) unique.insert(laneIds.begin(), laneIds.end());
  EXPECT_EQ(unique.size(), static_cast<size_t>(kLanes * kPerLane)) << "every id handed out once";
  EXPECT_FALSE(torn) << "a reader saw a half-written record";
  EXPECT_EQ(queue.GetCount(), 0);
}
