// CValueLinkProcessor: the worker that moves queued lane transactions to the ValueLink host.
// Its processing thread looks at g_TranQueue every 50 ms (sooner when a record is added or a
// request thread ends), cancels what the lanes asked to cancel, and for every new record builds
// the host message, marks it sent and starts a request thread for it. A request thread carries
// the message over Datawire (a TLS connection to the current host of g_HostList, then once to
// the next) or hands it to the dial-backup worker through the queue, and writes the outcome
// back, where the lane session collects it. Uncertain financial transactions are reversed; the
// reversal of a financial transaction is stored before its message leaves. Service discovery
// runs at start-up (unless parameter 11 says not to) and after every 100 dispatches.
//
// Start, Stop and GetLastError run on the user-interface thread (or the lane-server tool's main
// thread); the rest runs on the processing, request and discovery threads, which share only
// the queues, g_HostList and the ticket list, each guarding itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "comms/datawire/ActiveRequestList.h"
#include "engine/TranQueue.h"
#include "platform/Event.h"
#include "platform/Thread.h"

class CDatawireClient;

class CValueLinkProcessor {
public:
  // Request threads running at once (Datawire exchanges and dial waits alike); further new
  // records stay new until one ends.
  static constexpr int kMaxInFlight = 64;

  CValueLinkProcessor();
  virtual ~CValueLinkProcessor();
  CValueLinkProcessor(const CValueLinkProcessor&) = delete;
  CValueLinkProcessor& operator=(const CValueLinkProcessor&) = delete;

  // Starts the processing thread and waits (dispatching this thread's messages) until it runs:
  // false when it could not start or the start-up discovery failed (GetLastError says why).
  bool Start();
  // Stops new work, waits up to 20 s for the transactions in flight, ends every thread the
  // worker started. Always true.
  bool Stop();
  std::string GetLastError() const;

  // One pass's steps over a snapshot of g_TranQueue (the processing thread's; tests drive them).
  void CancelPending(CRequestList& snapshot);
  void DispatchPending(CRequestList& snapshot);
  int GetDispatchCounter() const { return m_dispatchCounter.load(); }
  int GetInFlight() const { return m_inFlight.load(); }

private:
  struct SRequestThread {
    platform::CThread thread;
    std::atomic<bool> done{false};
  };

  void ProcessingThread();
  void StartDiscoveryThread();
  void StartRequestThread(const CRequest& record, uint32_t ticket, bool* started);
  void RequestThread(CRequest record, uint32_t ticket, SRequestThread* self);
  void DiscoveryThread(uint32_t ticket, SRequestThread* self);
  void ReapFinishedThreads();
  void JoinAllThreads();

  mutable std::mutex m_errorLock;  // guards m_lastError
  std::string m_lastError;
  platform::CEvent m_startedEvent{true};
  platform::CEvent m_failedEvent{false};
  platform::CEvent m_stopEvent{false};
  platform::CEvent m_wakeEvent{false};  // a record was added or a request thread ended
  std::atomic<int> m_dispatchCounter{1};
  std::atomic<int> m_inFlight{0};
  int m_transportMethod = 0;  // parameter 14 as read by the processing thread at its start
  std::unique_ptr<platform::CThread> m_thread;
  CActiveRequestList m_tickets;
  // Request and discovery threads; touched by the processing thread while it runs and by Stop
  // once it has ended.
  std::mutex m_threadsLock;
  std::list<std::unique_ptr<SRequestThread>> m_threads;
};

// The steps of one request thread, outside the processor so that tests can run them alone.
namespace valuelink {

// Carries the record to the host (Datawire or the dial hand-off) and leaves its outcome in it.
// *queuedStatus comes in as the status the record has in g_TranQueue and goes out as the status
// the queue held when this thread last wrote or read it there: the final write-back is made
// only while the queue still holds it, so an outcome the dial worker wrote is never overwritten.
void SendToValueLink(CRequest& record, int* queuedStatus);
// One record over a connected client. Always true.
bool SendViaDatawire(CRequest& record, CDatawireClient& client);
// Tests only: a hook run on the record just before a Datawire host reply is parsed into it, for
// what only the server side can bring about (a reply that cannot be encrypted). Null: none.
void SetReplyHookForTest(std::function<void(CRequest&)> hook);
// Tests only: a hook run as a request thread begins its pause before the one dial retry (a test
// stops the worker there). Null: none.
void SetDialRetryPauseHookForTest(std::function<void()> hook);
void RunDialRetryPauseHook();
// The host reply as it may be logged: field 70 keeps its last four characters, field 35 none.
std::string MaskHostReplyForLog(const std::string& reply);
// The reversal reason for a failed Datawire exchange, or "" when none applies.
std::string ReversalReason(bool awaitingReply, bool datawireFlag, int32_t code, bool unreadReply);

}  // namespace valuelink
