// CReverseWorker: the reversal worker thread ("ReverseWorker"). Every 150 ms it moves the
// reversals waiting in g_ReversalQueue into g_TranQueue (the ValueLink worker sends them like
// any new record), settles those the host side has finished with (answered: completed; failed:
// a second attempt when this was the first), puts back the ones that were never sent, and
// removes settled ones. Each step is also recorded in the reversal store, and at every start
// the worker queues again the unsettled reversals that the store holds and no queue does. Only
// an attempt that may have reached the host counts; a reversal that keeps going out unsent
// (cancelled, not dispatched, or failed before anything was sent) waits longer each time (1 s
// doubling up to a minute) before it is taken again; it stays queued, never dropped.
//
// The view owns one worker and starts and stops it with the other interfaces; Start and Stop
// run on the user-interface thread, everything else on the worker's own thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "engine/TranQueue.h"
#include "platform/Event.h"
#include "platform/Thread.h"

class CReverseWorker {
public:
  CReverseWorker() = default;
  virtual ~CReverseWorker();
  CReverseWorker(const CReverseWorker&) = delete;
  CReverseWorker& operator=(const CReverseWorker&) = delete;

  // Starts the thread and waits (dispatching this thread's messages) until it runs. False,
  // after a message box, when the thread cannot be created; false when the wait ends otherwise.
  bool Start();
  // Ends the thread if one runs; always true.
  bool Stop();

  // The thread's steps, callable on a worker that is not started (tests drive it this way).
  // Restore: the store's unsettled reversals that no queue holds are queued again, pending
  // rows included. Runs at the start of the interfaces, while no ValueLink request thread runs
  // (the ValueLink worker starts after this one and joins its request threads when it stops)
  // and g_TranQueue has just been emptied, so no pending row still has anyone to settle it.
  void RestoreFromStore();
  // One pass: collect new reversals, check the moved ones, purge the settled ones, and let
  // the store catch up with changes the disk refused.
  void RunPass();
  // For the view's stop of the interfaces, on a stopped worker once the ValueLink and dial
  // workers have stopped too: settles what the host side finished after this worker stopped,
  // and puts the reversals it never dispatched back into g_ReversalQueue, so that neither
  // counts as an unknown attempt at the next start.
  void SettleAfterHostSideStopped();

private:
  void ThreadProc();
  void CollectNewReversals();
  void CheckReversals(bool hostSideStopped = false);
  void PurgeDelivered();
  uint64_t StoreIdOf(int queueId) const;
  // The reversal reached the host: a waiting spell it was in ends (and is logged).
  void EndWaiting(const CRequest& r, uint64_t storeId);

  platform::CEvent m_startedEvent{true};
  platform::CEvent m_failedEvent{false};  // never set by the thread
  platform::CEvent m_stopEvent{false};
  std::unique_ptr<platform::CThread> m_thread;
  CRequestList m_workList;
  // The g_TranQueue ids of the reversals this worker moved in and has not removed yet, in the
  // order they were moved, and the store id of each.
  std::vector<uint32_t> m_ownReversalIds;
  std::map<uint32_t, uint64_t> m_storeIds;
};
