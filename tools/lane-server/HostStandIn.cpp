/*
 * Polls the transaction queue on its own thread and finishes the records a real host would answer.
 * Pass works on a copy of the queue, applies cancel markers first, then hands the remaining new
 * records to Complete, which writes the result back by queue id. Other threads steer it through
 * the policy and ReleaseHeld and watch it through the wait methods. What they share is guarded by
 * m_lock, which Complete takes itself, so it must be called without that lock held.
 */
#include "tools/lane-server/HostStandIn.h"

#include <cstdio>

#include "core/TextHelpers.h"
#include "engine/TranQueue.h"

namespace {

// How often the queue is looked at: often enough that its own time stays small beside the
// lane server's.
constexpr uint32_t kPassMs = 2;
constexpr char kTransportErrorText[] = "No answer from the stand-in host";
constexpr int kNotDispatchedCode = 4027;

std::string Field(const char* code, const std::string& value) { return std::string(code) + value; }

}  // namespace

CHostStandIn::CHostStandIn() = default;

CHostStandIn::~CHostStandIn() { Stop(); }

void CHostStandIn::SetPolicy(Policy policy) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_policy = std::move(policy);
}

bool CHostStandIn::Start() {
  // Stop leaves the event set, and a set event would end the loop in ThreadProc at its first wait.
  m_stopEvent.Reset();
  return m_thread.Start([this] { ThreadProc(); });
}

void CHostStandIn::Stop() {
  // The event must be set before the join, or the loop would never end and the join would not
  // return.
  m_stopEvent.Set();
  m_thread.Join();
}

std::string CHostStandIn::ApprovedHostReply(const CRequest& request) {
  // Response code 00, an authorisation code, the account and a balance of 25.00.
  static std::atomic<unsigned> counter{0};
  char auth[16];
  // The number runs from 100000 to 999999 and then starts again, so it has six digits every time.
  std::snprintf(auth, sizeof(auth), "%06u", 100000 + (counter.fetch_add(1) % 900000));
  std::string reply = Field("39", "00");
  reply += FS + Field("38", auth);
  reply += FS + Field("70", request.m_strAcctNo);
  reply += FS + Field("76", "2500");
  return reply;
}

std::string CHostStandIn::DeclinedHostReply() { return Field("39", "01") + FS + Field("76", "0"); }

void CHostStandIn::ThreadProc() {
  while (m_stopEvent.Wait(kPassMs) == platform::WAIT_TIMEOUT) Pass();
}

// The two loops share one copy of the queue, so a status set by the first is seen by the second.
// Records queued after the copy wait for the next pass.
void CHostStandIn::Pass() {
  CRequestList records;
  g_TranQueue.CopyAll(records);
  // A cancel marker cancels its lane's records that are still new (reversals excepted).
  for (CRequest& marker : records) {
    if (marker.m_nStatus != TRANSTATUS_NEW || marker.m_nRequestState != REQSTATE_CANCEL) continue;
    for (CRequest& other : records) {
      if (other.m_nStatus == TRANSTATUS_NEW && other.m_nRequestState == REQSTATE_ACCEPTED &&
          other.m_nTranCode != TRAN_REVERSAL && other.m_strClientId == marker.m_strClientId) {
        // Changed in the copy as well as in the queue; otherwise the second loop would still
        // complete the cancelled record.
        other.m_nStatus = TRANSTATUS_CANCELLED;
        g_TranQueue.Update(other.m_nQueueId, other);
      }
    }
    // A finished marker is skipped by later passes, so it cannot cancel transactions the lane
    // sends afterwards.
    marker.m_nStatus = TRANSTATUS_FINISHED;
    g_TranQueue.Update(marker.m_nQueueId, marker);
  }
  for (CRequest& record : records) {
    if (record.m_nStatus != TRANSTATUS_NEW || record.m_nRequestState != REQSTATE_ACCEPTED) continue;
    Outcome outcome = Outcome::Approve;
    if (record.m_nTranCode != TRAN_REVERSAL) {
      // The policy runs with m_lock held, so it must not call back into methods that take the
      // lock, such as SetPolicy or Reversals; that would deadlock.
      std::lock_guard<std::mutex> guard(m_lock);
      if (m_policy) outcome = m_policy(record);
    }
    Complete(record, outcome);
  }
}

void CHostStandIn::Complete(CRequest& record, Outcome outcome) {
  // A record whose message cannot be built ends here: it gets no completion time and is not
  // counted.
  if (!record.CreateHostMessage()) {
    record.m_nStatus = TRANSTATUS_NOT_DISPATCHED;
    g_TranQueue.Update(record.m_nQueueId, record);
    return;
  }
  switch (outcome) {
    case Outcome::Approve:
      record.m_HostData.strRawHostReply = ApprovedHostReply(record);
      record.ParseHostResponse();
      record.m_nStatus = TRANSTATUS_REPLY_READY;
      break;
    case Outcome::ApproveUnencryptable:
      // The key has to go before the parse, because the parse is what builds the encrypted reply.
      record.m_strSessionKey.clear();
      record.m_HostData.strRawHostReply = ApprovedHostReply(record);
      record.ParseHostResponse();
      record.m_nStatus = TRANSTATUS_REPLY_READY;
      break;
    case Outcome::Decline:
      record.m_HostData.strRawHostReply = DeclinedHostReply();
      record.ParseHostResponse();
      record.m_nStatus = TRANSTATUS_REPLY_READY;
      break;
    case Outcome::Fail:
      record.m_HostData.strTransportErrorText = kTransportErrorText;
      record.m_nStatus = TRANSTATUS_FAILED;
      break;
    case Outcome::NotDispatched:
      record.m_nErrorCode = kNotDispatchedCode;
      record.m_nStatus = TRANSTATUS_NOT_DISPATCHED;
      break;
    case Outcome::Hold: {
      // The sent status keeps later passes from taking the record again. It is stored before the
      // id joins m_held, so a thread woken by WaitForHeld finds the queue already updated. The
      // early return leaves the completion to ReleaseHeld.
      record.m_nStatus = TRANSTATUS_SENT;
      g_TranQueue.Update(record.m_nQueueId, record);
      std::lock_guard<std::mutex> guard(m_lock);
      m_held.push_back(record.m_nQueueId);
      m_changed.Set();
      return;
    }
  }
  // The queue is updated before the bookkeeping and the signal, so whoever sees the completion
  // also finds the result in the queue.
  g_TranQueue.Update(record.m_nQueueId, record);
  std::lock_guard<std::mutex> guard(m_lock);
  m_completions[record.m_strEnvelopeHeader] = Clock::now();
  if (record.m_nTranCode == TRAN_REVERSAL) m_reversals.push_back(record);
  m_completed.fetch_add(1);
  m_changed.Set();
}

// Takes the ids out under the lock and completes them after releasing it, on the caller's thread.
// Passing Hold through would put the records straight back into m_held, hence the switch to
// Approve.
void CHostStandIn::ReleaseHeld(Outcome outcome) {
  std::vector<int> held;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    held.swap(m_held);
  }
  for (int queueId : held) {
    CRequest record;
    if (!g_TranQueue.GetById(queueId, record)) continue;
    Complete(record, outcome == Outcome::Hold ? Outcome::Approve : outcome);
  }
}

std::vector<CRequest> CHostStandIn::Reversals() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_reversals;
}

bool CHostStandIn::CompletionTime(const std::string& envelopeHeader, Clock::time_point* when) {
  std::lock_guard<std::mutex> guard(m_lock);
  auto it = m_completions.find(envelopeHeader);
  if (it == m_completions.end()) return false;
  *when = it->second;
  return true;
}

bool CHostStandIn::WaitForReversals(size_t count, int timeoutMs) {
  // A fixed deadline keeps wake-ups from stretching the wait: with 500 ms and a wake-up after 200,
  // the next wait lasts at most 300.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (m_reversals.size() >= count) return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    // The event is also set for held records and ordinary completions, so a wake-up proves nothing
    // and the count is read again.
    m_changed.Wait(static_cast<uint32_t>(left));
  }
}

// Counts the records held at this moment; ReleaseHeld empties the list, so the count then starts
// again from zero.
bool CHostStandIn::WaitForHeld(size_t count, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (m_held.size() >= count) return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    m_changed.Wait(static_cast<uint32_t>(left));
  }
}
