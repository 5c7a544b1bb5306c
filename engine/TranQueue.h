// CTranQueue: the locked hand-over list of transaction records between the lane sessions, the
// ValueLink and dial workers and the reversal worker. Records enter and leave only as whole
// copies, so no thread ever works on a record while it lies in the queue; a queued record is
// found again by the queue id that Add stamps into it (1 to 999999, then 1 again).
//
// Two instances live for the whole run: g_TranQueue holds every live transaction (reversals
// included) and g_ReversalQueue holds reversals waiting to enter it. Each queue has its own
// lock and numbering; no operation ever holds the locks of both.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "engine/Request.h"
#include "platform/Event.h"

namespace platform {
class CEvent;
}

using CRequestList = std::list<CRequest>;

class CTranQueue {
public:
  // The highest queue id; the one after it is 1.
  static constexpr int kMaxQueueId = 999999;

  CTranQueue() = default;
  virtual ~CTranQueue();
  CTranQueue(const CTranQueue&) = delete;
  CTranQueue& operator=(const CTranQueue&) = delete;

  // Stamps the next queue id into the caller's record, then appends a copy of it.
  void Add(CRequest& request);
  // Empties `out`, then appends a copy of every entry, oldest first. The entries stay queued.
  void CopyAll(CRequestList& out);
  // Empties `out`, then appends a copy of every entry with the status, oldest first.
  void CopyWithStatus(int status, CRequestList& out);
  // The number of entries, read without the lock: a snapshot for display and acknowledgements.
  int GetCount() const { return m_nCount.load(std::memory_order_relaxed); }
  // Copies the first entry with the id into `out`; false (and `out` untouched) when none.
  bool GetById(int queueId, CRequest& out);
  // Empties `out`, then appends, in queue order, a copy of each entry whose id is listed. The
  // walk stops once `out` holds as many records as `ids` holds ids.
  void GetByIds(const std::vector<uint32_t>& ids, CRequestList& out);
  // Destroys the first entry with the id; false when there is none.
  bool Remove(int queueId);
  // Replaces the first entry with the id by a copy of `request` (every field); false, and
  // nothing added, when there is none.
  bool Update(int queueId, const CRequest& request);
  // As Update, but only while the queued entry still has the status `expectedStatus` (compared
  // and replaced under the lock); false, nothing changed, otherwise.
  bool UpdateIfStatus(int queueId, int expectedStatus, const CRequest& request);
  // Destroys every entry. The numbering carries on where it was.
  void RemoveAll();
  // An event that Add sets after appending (null: none), so a worker can wake for new work.
  void SetAddedEvent(platform::CEvent* event) { m_addedEvent.store(event); }

  // Change notification for the thread that owns a record (its lane session): the manual-reset
  // event is set whenever Update or Remove touches the entry with the id (and by RemoveAll),
  // so the owner sleeps until then instead of looking again and again. A removed entry's watch
  // ends with it; Unwatch ends every watch of the event (before the event goes away).
  void Watch(int queueId, platform::CEvent* event);
  void Unwatch(platform::CEvent* event);

private:
  void NotifyLocked(int queueId, bool removed);

  std::mutex m_lock;  // guards everything below but the count's reads
  std::list<CRequest> m_entries;
  int m_nLastQueueId = 0;
  std::atomic<int> m_nCount{0};                          // written under the lock, read without it
  std::unordered_map<int, platform::CEvent*> m_watches;  // queue id -> its owner's event
  std::atomic<platform::CEvent*> m_addedEvent{nullptr};  // set by Add (the ValueLink worker's wake-up)
};

// Every live transaction, from intake until it is answered or, for a reversal, settled.
extern CTranQueue g_TranQueue;
// Reversals waiting for the reversal worker to move them into g_TranQueue.
extern CTranQueue g_ReversalQueue;
