// The worker's pass, in order: CollectNewReversals (holding queue -> transaction queue, each
// marked "in flight" in the store before it can be sent; one still waiting out its delay stays
// in the holding queue), CheckReversals (status 7 settles; status 4 settles after the second
// attempt, or becomes the next attempt; status 3 or 5 means never sent, so the reversal is
// queued again as it was, after a delay that grows while it keeps going out unsent),
// PurgeDelivered (status 6 leaves the queue), then the store's catch-up. It never holds two
// queues' locks at once.
//
// After a restart, a stored chain that was in flight counts as one attempt (it may have
// reached the host): it is followed by the next attempt, or, after the second, given up. A
// pending row left by an earlier run is the reversal of a transaction whose outcome nobody
// saw: it is queued as its first attempt.
#include "engine/reversal/ReversalWorker.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "core/Logger.h"
#include "core/StringConstants.h"
#include "core/TextHelpers.h"
#include "engine/LogMask.h"
#include "engine/reversal/Reversal.h"
#include "platform/MessageBox.h"
#include "platform/MessagePump.h"

namespace {

constexpr uint32_t kPassIntervalMs = 150;
constexpr uint32_t kMaxAttempts = 2;
constexpr char kUnknownOutcome[] = "its outcome was unknown at the last stop";

std::string FirstFour(const std::string& account) { return account.substr(0, 4) + "..."; }

// The clear error reply of a failed reversal: code 4003 with the transport error text, framed
// the way a lane's error reply is and left in the record as its framed reply.
std::string BuildFailedReversalReply(CRequest& reversal) { return reversal.BuildErrorResponse(); }

void LogReversalLine(const char* what, const CRequest& r, const char* tail) {
  WriteLog(reversals::Logger(), "%s Reversal (Attempt# %d) for this Transaction Acct:%s PurchAmt:%s -- %s", what,
           static_cast<int>(r.m_nReversalAttempts), reversals::LastFour(r.m_strAcctNo).c_str(),
           r.m_strPurchaseAmount.c_str(), tail);
}

}  // namespace

CReverseWorker::~CReverseWorker() {
  // The view stops the worker first; a thread still running is joined here all the same.
  if (m_thread) {
    m_stopEvent.Set();
    m_thread.reset();
  }
}

bool CReverseWorker::Start() {
  if (m_thread && m_startedEvent.IsSet()) return true;
  m_failedEvent.Pulse();
  m_startedEvent.Pulse();
  m_stopEvent.Pulse();
  m_thread = std::make_unique<platform::CThread>();
  if (!m_thread->Start([this] { ThreadProc(); })) {
    m_thread.reset();
    AppMessageBox("The ReverseWorker thread could NOT be started.\r\nThis error is FATAL!", platform::MB_OK);
    return false;
  }
  if (platform::PumpWait({&m_failedEvent, &m_startedEvent, &m_stopEvent}) == 1) return true;
  m_stopEvent.Set();
  m_thread.reset();  // joins
  m_startedEvent.Reset();
  return false;
}

bool CReverseWorker::Stop() {
  m_stopEvent.Set();
  m_thread.reset();  // joins the thread if one runs
  m_startedEvent.Reset();
  return true;
}

void CReverseWorker::ThreadProc() {
  RestoreFromStore();
  m_startedEvent.Set();
  for (;;) {
    RunPass();
    const int wake = platform::MsgWaitForAny({&m_stopEvent}, kPassIntervalMs);
    if (wake == platform::WAIT_OBJECT_0) return;
    if (wake == platform::WAIT_OBJECT_0 + 1) platform::DispatchThreadMessages();
  }
}

void CReverseWorker::RunPass() {
  CollectNewReversals();
  CheckReversals();
  PurgeDelivered();
  reversals::Store().CatchUp();
}

uint64_t CReverseWorker::StoreIdOf(int queueId) const {
  auto it = m_storeIds.find(static_cast<uint32_t>(queueId));
  return it == m_storeIds.end() ? 0 : it->second;
}

void CReverseWorker::RestoreFromStore() {
  reversals::EnsureStoreOpen(true);

  // Reversals whose records left g_TranQueue while the worker was stopped (the view empties it
  // at every start) are no longer this worker's; the store says what becomes of them. The
  // store's rows are read before the waiting ids, so a reversal that AddReversal queues
  // meanwhile is among the waiting ones and is not queued twice.
  const std::vector<CReversalStore::SRow> rows = reversals::Store().Rows();
  std::set<uint64_t> tracked = reversals::WaitingStoreIds();
  if (!m_ownReversalIds.empty()) {
    CRequestList present;
    g_TranQueue.GetByIds(m_ownReversalIds, present);
    std::vector<uint32_t> kept;
    std::map<uint32_t, uint64_t> keptIds;
    for (const CRequest& r : present) {
      const uint32_t id = static_cast<uint32_t>(r.m_nQueueId);
      kept.push_back(id);
      if (const uint64_t storeId = StoreIdOf(r.m_nQueueId)) {
        keptIds[id] = storeId;
        tracked.insert(storeId);
      }
    }
    m_ownReversalIds = std::move(kept);
    m_storeIds = std::move(keptIds);
  }

  for (const CReversalStore::SRow& row : rows) {
    if (tracked.count(row.id) != 0) continue;
    CRequest reversal = row.record;
    switch (row.state) {
      case EReversalState::Pending:
        if (!row.fromEarlierRun) break;  // the host side of this run settles it
        LogReversalLine("Adding", reversal, "because its transaction's outcome was unknown at the last stop");
        reversals::Queue(reversal, row.id);
        break;
      case EReversalState::Queued:
        reversal.m_nStatus = TRANSTATUS_NEW;
        reversal.m_nRequestState = REQSTATE_ACCEPTED;
        LogReversalLine("Requeuing", reversal, "not sent before the last stop");
        reversals::Queue(reversal, row.id);
        break;
      case EReversalState::InFlight:
        if (reversal.m_nReversalAttempts < kMaxAttempts) {
          reversals::AddReversalTo(reversal, kUnknownOutcome, row.id);
        } else {
          LogReversalLine("Giving up", reversal, kUnknownOutcome);
          reversals::Store().Remove(row.id);
        }
        break;
    }
  }
}

void CReverseWorker::CollectNewReversals() {
  CRequestList waiting;
  g_ReversalQueue.CopyAll(waiting);
  for (CRequest& reversal : waiting) {
    uint64_t storeId = 0;
    if (!reversals::TakeIfDue(reversal.m_nQueueId, &storeId)) continue;  // still waiting out its delay
    g_ReversalQueue.Remove(reversal.m_nQueueId);
    // Marked before it can reach the host: after a crash from here on it counts as sent.
    if (storeId != 0) reversals::Store().SetInFlight(storeId);
    g_TranQueue.Add(reversal);
    const uint32_t id = static_cast<uint32_t>(reversal.m_nQueueId);
    m_ownReversalIds.push_back(id);
    if (storeId != 0) m_storeIds[id] = storeId;
  }
}

void CReverseWorker::SettleAfterHostSideStopped() {
  CheckReversals(true);
  PurgeDelivered();
}

void CReverseWorker::CheckReversals(bool hostSideStopped) {
  if (m_ownReversalIds.empty()) return;
  g_TranQueue.GetByIds(m_ownReversalIds, m_workList);
  for (CRequest& r : m_workList) {
    const uint64_t storeId = StoreIdOf(r.m_nQueueId);
    // Once the host side has stopped, a new record will never be sent.
    const int status = hostSideStopped && r.m_nStatus == TRANSTATUS_NEW ? TRANSTATUS_NOT_DISPATCHED : r.m_nStatus;
    switch (status) {
      case TRANSTATUS_REPLY_READY:
        WriteLog(reversals::Logger(), "Completed Reversal (on Attempt# %d) for this Transaction Acct:%s PurchAmt:%s ",
                 static_cast<int>(r.m_nReversalAttempts), FirstFour(r.m_strAcctNo).c_str(),
                 r.m_strPurchaseAmount.c_str());
        reversals::ForgetNotSent(storeId);
        if (storeId != 0) reversals::Store().Remove(storeId);
        r.m_nStatus = TRANSTATUS_FINISHED;
        g_TranQueue.Update(r.m_nQueueId, r);
        break;
      case TRANSTATUS_FAILED:
        reversals::ForgetNotSent(storeId);
        if (r.m_nReversalAttempts < kMaxAttempts)
          reversals::AddReversalTo(r, g_ResultPreviousReversalFailed, storeId);
        else if (storeId != 0)
          reversals::Store().Remove(storeId);
        r.m_nErrorCode = 4003;
        WriteLog(reversals::Logger(), "%s", LoggedCopy(BuildFailedReversalReply(r)).c_str());
        r.m_nStatus = TRANSTATUS_FINISHED;
        g_TranQueue.Update(r.m_nQueueId, r);
        break;
      case TRANSTATUS_CANCELLED:
      case TRANSTATUS_NOT_DISPATCHED: {
        // Never sent: the same attempt goes round again, after a wait that grows while it
        // keeps going out unsent (a host side that cannot dispatch it is not asked 7 times a
        // second). Once the host side has stopped it waits for the next start instead.
        CRequest again = r;
        again.m_nStatus = TRANSTATUS_NEW;
        again.m_nRequestState = REQSTATE_ACCEPTED;
        const uint32_t delayMs = hostSideStopped ? 0 : reversals::NextNotSentDelay(storeId);
        char tail[64];
        std::snprintf(tail, sizeof tail, "it was not sent (next try in %u s)", delayMs / 1000);
        LogReversalLine("Requeuing", again, hostSideStopped ? "it was not sent" : tail);
        reversals::Queue(again, storeId, delayMs);
        r.m_nStatus = TRANSTATUS_FINISHED;
        g_TranQueue.Update(r.m_nQueueId, r);
        break;
      }
      default:
        break;  // still under way
    }
  }
}

void CReverseWorker::PurgeDelivered() {
  if (m_ownReversalIds.empty()) return;
  g_TranQueue.GetByIds(m_ownReversalIds, m_workList);
  for (const CRequest& r : m_workList) {
    if (r.m_nStatus != TRANSTATUS_FINISHED) continue;
    g_TranQueue.Remove(r.m_nQueueId);
    const uint32_t id = static_cast<uint32_t>(r.m_nQueueId);
    auto it = std::find(m_ownReversalIds.begin(), m_ownReversalIds.end(), id);
    if (it != m_ownReversalIds.end()) m_ownReversalIds.erase(it);
    m_storeIds.erase(id);
  }
}
