// The transaction-queue part of a lane session's links, served by g_TranQueue: mixed into the
// program's own links and into stand-in links that use the real queue (the session benchmark).
#pragma once

#include <cstdint>
#include <list>
#include <vector>

#include "engine/TranQueue.h"

template <typename Links>
class CTranQueueLinks : public Links {
public:
  int GetQueueCount() override { return g_TranQueue.GetCount(); }
  void AddToQueue(CRequest& request) override { g_TranQueue.Add(request); }
  void GetByIds(const std::vector<uint32_t>& ids, std::list<CRequest>& records) override {
    g_TranQueue.GetByIds(ids, records);
  }
  bool UpdateInQueue(int queueId, const CRequest& request) override { return g_TranQueue.Update(queueId, request); }
  bool RemoveFromQueue(int queueId) override { return g_TranQueue.Remove(queueId); }
  void WatchRecord(int queueId, platform::CEvent* event) override { g_TranQueue.Watch(queueId, event); }
  void UnwatchRecords(platform::CEvent* event) override { g_TranQueue.Unwatch(event); }
};
