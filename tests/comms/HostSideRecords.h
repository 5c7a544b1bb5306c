// Records and a stand-in dial-backup worker for the ValueLink worker's suites.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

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

inline std::string ApprovedHostReply() { return std::string("3900") + FS + "38123456" + FS + "706006491234567890"; }
inline std::string DeclinedHostReply() { return std::string("3901") + FS + "760"; }

// Plays the dial-backup worker's side of the hand-off: every record with status 8 gets the
// status the policy gives (10 with an approved reply parsed into it, or 9 / 11).
class CFakeDialWorker {
public:
  explicit CFakeDialWorker(int outcome = TRANSTATUS_DIAL_REPLY) : m_outcome(outcome) {
    SetDialWorkerRunning(true);
    m_thread.Start([this] {
      while (m_stop.Wait(1) == platform::WAIT_TIMEOUT) {
        if (m_paused.load()) continue;
        CRequestList records;
        g_TranQueue.CopyAll(records);
        for (CRequest& r : records) {
          if (r.m_nStatus != TRANSTATUS_WAIT_DIAL) continue;
          r.m_nStatus = m_outcome.load();
          if (r.m_nStatus == TRANSTATUS_DIAL_REPLY) {
            r.m_HostData.strRawHostReply = ApprovedHostReply();
            r.ParseHostResponse();
          } else {
            r.m_HostData.strTransportErrorText = "dial failed";
          }
          g_TranQueue.UpdateIfStatus(r.m_nQueueId, TRANSTATUS_WAIT_DIAL, r);
          ++m_handled;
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
  void Pause(bool paused) { m_paused.store(paused); }
  int Handled() const { return m_handled.load(); }

private:
  std::atomic<int> m_outcome;
  std::atomic<bool> m_paused{false};
  std::atomic<int> m_handled{0};
  platform::CEvent m_stop{true};
  platform::CThread m_thread;
};

}  // namespace vxntest
