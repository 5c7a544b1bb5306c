// Records and a stand-in dial-backup worker for the ValueLink worker's suites.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "comms/datawire/ValueLinkProcessor.h"
#include "comms/transport/DialHandOver.h"
#include "comms/transport/TransportEvents.h"
#include "core/TextHelpers.h"
#include "engine/TranQueue.h"
#include "platform/Event.h"
#include "platform/Thread.h"

namespace vxntest {

// Waits for a condition that another thread brings about.
template <typename Predicate>
bool WaitUntil(Predicate predicate, int timeoutMs = 60000) {
  platform::CEvent never(true);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    never.Wait(1);
  }
  return true;
}

// A new, accepted lane record of the transaction code, queued in g_TranQueue.
inline CRequest QueuedRecord(int tranCode, const std::string& clientId = "127.0.0.1:0007") {
  CRequest r;
  r.m_nTranCode = tranCode;
  r.m_strTranCode = tranCode == TRAN_BALANCE ? "Balance" : "Sale";
  r.m_nStatus = TRANSTATUS_NEW;
  r.m_nRequestState = REQSTATE_ACCEPTED;
  r.m_strAcctNo = "6006491234567890";
  r.m_strCardData = r.m_strAcctNo;
  r.m_strAuthorizeAmount = "100";
  r.m_strPurchaseAmount = "100";
  r.m_strInvoiceNo = "1001";
  r.m_strRefNo = "2002";
  r.m_strClientId = clientId;
  g_TranQueue.Add(r);
  return r;
}

// One record's road as its request thread runs it: dispatched (status 2), carried to the host,
// written back while the queue holds the status the thread last saw. The record as the thread
// left it.
inline CRequest RunRequestThreadSteps(CRequest record) {
  record.CreateHostMessage();
  record.m_nStatus = TRANSTATUS_SENT;
  g_TranQueue.Update(record.m_nQueueId, record);
  int queuedStatus = TRANSTATUS_SENT;
  valuelink::SendToValueLink(record, &queuedStatus);
  g_TranQueue.UpdateIfStatus(record.m_nQueueId, queuedStatus, record);
  return record;
}

inline std::string ApprovedHostReply() { return std::string("3900") + FS + "38123456" + FS + "706006491234567890"; }
inline std::string DeclinedHostReply() { return std::string("3901") + FS + "760"; }

// Plays the dial-backup worker's side of the hand-off: every record with status 8 gets the
// status the policy gives (10 with an approved reply parsed into it, or 9 / 11).
class CFakeDialWorker {
public:
  // beforeOutcome runs on the worker's thread with each record it has taken, before the
  // outcome is written (a test may block there, or remove the lane's record).
  explicit CFakeDialWorker(int outcome = TRANSTATUS_DIAL_REPLY, std::function<void(CRequest&)> beforeOutcome = {},
                           std::string reply = ApprovedHostReply())
      : m_outcome(outcome), m_beforeOutcome(std::move(beforeOutcome)), m_reply(std::move(reply)) {
    SetDialWorkerRunning(true);
    m_thread.Start([this] {
      while (m_stop.Wait(1) == platform::WAIT_TIMEOUT) {
        if (m_paused.load()) continue;
        CRequestList records;
        g_TranQueue.CopyAll(records);
        for (const CRequest& listed : records) {
          if (listed.m_nStatus != TRANSTATUS_WAIT_DIAL) continue;
          // As the real worker: taken through the hand-over, the outcome there before the queue.
          if (!GetDialHandOver().Take(listed.m_nQueueId)) continue;
          CRequest r;
          if (!g_TranQueue.GetById(listed.m_nQueueId, r) || r.m_nStatus != TRANSTATUS_WAIT_DIAL) {
            GetDialHandOver().GiveBack(listed.m_nQueueId);
            continue;
          }
          if (m_beforeOutcome) m_beforeOutcome(r);
          r.m_nStatus = m_outcome.load();
          if (r.m_nStatus == TRANSTATUS_DIAL_REPLY) {
            r.m_HostData.strRawHostReply = m_reply;
            r.ParseHostResponse();
            r.m_bMayHaveReachedHost = true;
          } else {
            r.m_HostData.strTransportErrorText = "dial failed";
            r.m_bMayHaveReachedHost = r.m_nStatus == TRANSTATUS_DIAL_EXCHANGE_FAILED && m_frameSent.load();
          }
          GetDialHandOver().Finish(r.m_nQueueId, r);
          ++m_handled;
          g_TranQueue.UpdateIfStatus(r.m_nQueueId, TRANSTATUS_WAIT_DIAL, r);
        }
      }
    });
  }
  ~CFakeDialWorker() { Stop(); }
  void Stop() {
    m_stop.Set();
    m_thread.Join();
    SetDialWorkerRunning(false);
  }
  void SetOutcome(int status) { m_outcome.store(status); }
  // Whether a failed exchange (11) had sent its frame (it had, unless told otherwise).
  void SetFrameSent(bool sent) { m_frameSent.store(sent); }
  void Pause(bool paused) { m_paused.store(paused); }
  int Handled() const { return m_handled.load(); }

private:
  std::atomic<int> m_outcome;
  std::function<void(CRequest&)> m_beforeOutcome;
  std::string m_reply;
  std::atomic<bool> m_frameSent{true};
  std::atomic<bool> m_paused{false};
  std::atomic<int> m_handled{0};
  platform::CEvent m_stop{true};
  platform::CThread m_thread;
};

}  // namespace vxntest
