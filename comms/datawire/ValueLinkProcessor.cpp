// The processing thread's pass: copy the new records of g_TranQueue, cancel what cancel markers ask for, dispatch
// the new records (at most kMaxInFlight request threads at once), start a discovery when the
// dispatch counter reaches a multiple of 100, then wait up to 50 ms for the stop event, a new
// record or a request thread that ended.
//
// A request thread owns its copy of the record. For a financial transaction the reversal is
// stored as pending before the message leaves (Datawire send or dial hand-off); from then on
// every outcome settles it: an uncertain one makes it the queued reversal (AddReversal), a
// decline or a failure before sending drops it, and an approved reply leaves it for the lane
// session, which drops it once the reply is sent. When the pending reversal cannot be stored
// the transaction is not sent (status 4). The thread writes its copy back by queue id while the
// queue still holds the status it last saw there; when the record has left the queue (its lane
// went away) an approved financial outcome is reversed at once.
//
// A record handed to the dial path is settled by the dial outcome, through the hand-over
// (comms/transport/DialHandOver.h) when the lane's session removed the record meanwhile: an
// approved reply is delivered (or reversed when nobody can be told), a failed exchange whose
// frame went out is reversed, and a decline, a failed dial or a frame that never went out drop
// the pending reversal. A stop that cuts the wait off withdraws a record the dial worker has not
// taken (it is never sent), keeps an outcome already written, and leaves the pending reversal of
// an exchange still under way for the next start. Every attempt records whether its request may
// have reached the host (CRequest::m_bMayHaveReachedHost), which decides whether a reversal's
// attempt counts.
//
// Stop sets g_ValueLinkStopEvent (no new tickets; host receives and dial waits end), waits up
// to 20 s for the tickets, ends the processing thread and joins every request and discovery
// thread, so nothing the worker started outlives it.
#include "comms/datawire/ValueLinkProcessor.h"

#include <cstdlib>
#include <optional>

#include "comms/datawire/DatawireClient.h"
#include "comms/datawire/DatawireManager.h"
#include "comms/datawire/HostList.h"
#include "comms/datawire/VxnText.h"
#include "comms/tls/SspiInterface.h"
#include "comms/transport/DialHandOver.h"
#include "comms/transport/HostTiming.h"
#include "comms/transport/TrafficSink.h"
#include "comms/transport/TransportEvents.h"
#include "core/Logger.h"
#include "core/ServiceId.h"
#include "core/TextHelpers.h"
#include "engine/reversal/Reversal.h"
#include "params/ParamStore.h"
#include "platform/MessageBox.h"
#include "platform/MessagePump.h"
#include "platform/Settings.h"

namespace {

[[maybe_unused]] constexpr int kTransportIpOnly = 0;
constexpr int kTransportIpWithDial = 1;
constexpr int kTransportDialOnly = 2;
constexpr int kNotDispatchedStopping = 4027;
constexpr int kThreadNotStarted = 4024;
constexpr char kTimeoutReason[] = "of TIMEOUT (IP) from Datawire.";
constexpr char kNoHostLine[] = "ValueLink/Datawire/Connect ERROR-> No (Discovered)Host To Use for Connection.";
constexpr char kDialNotRunning[] = "Dial Backup is not running.";
constexpr char kDialShuttingDown[] = "Dial Backup Server Shutting Down.";
// The Datawire service could not reach the ValueLink host: the request never got there.
constexpr int32_t kHostNotReached = 202;

int TransportMethod() {
  return std::atoi(g_ParamStore.GetParamSettings().GetParamMap().GetParamValue(PARAM_TRANSPORT_METHOD).c_str());
}

// The record's reversal, stored before its message leaves; false (with the transport error
// text set and status 4) when it cannot be stored, and the message must then stay here.
bool StoreReversalFirst(CRequest& record) {
  if (!CRequest::IsFinancial(record.m_nTranCode)) return true;
  std::string error;
  if (StorePendingReversal(record, &error)) return true;
  record.m_nStatus = TRANSTATUS_FAILED;
  record.m_HostData.strTransportErrorText = "Reversal store cannot be written - transaction not sent: " + error;
  WriteLog(GetLogger(), "RESPONSE from ValueLink INTERFACE ->[%s] for %s",
           record.m_HostData.strTransportErrorText.c_str(), record.GetClientId().c_str());
  return false;
}

// An outcome that needs a reversal: the pending one becomes the queued reversal.
void Reverse(CRequest& record, const std::string& reason) {
  AddReversal(record, reason);
  record.m_nPendingReversalId = 0;
}

// The built-in hosts that stand in for a discovery when parameter 11 is "Y".
void SetBuiltInHosts() {
  std::string hosts[2] = {platform::GetSettings().GetOr("datawire", "primary_host", ""),
                          platform::GetSettings().GetOr("datawire", "secondary_host", "")};
  for (std::string& host : hosts) {
    if (!host.empty() && !IsPlainHostText(host)) {
      WriteLog(GetLogger(), "[datawire] host setting skipped (not a plain host or host:port)");
      host.clear();
    }
  }
  g_HostList.SetHosts(hosts[0], hosts[1]);
}

// A pending reversal that nobody settles in this run: the row stays in the store, and the
// next start of the interfaces queues it (the exchange may have reached the host).
void LeaveForNextStart(CRequest& record) { record.m_nPendingReversalId = 0; }

// Failed before anything went to the host: status 4, and the pending reversal is not needed.
void FailUnsent(CRequest& record, const std::string& text) {
  record.m_nStatus = TRANSTATUS_FAILED;
  record.m_HostData.strTransportErrorText = text;
  DropPendingReversal(record);
  WriteLog(GetLogger(), "RESPONSE from ValueLink INTERFACE ->[%s] for %s", text.c_str(), record.GetClientId().c_str());
}

void HandToDial(CRequest& record, int* queuedStatus) {
  GetDialHandOver().Hand(record.m_nQueueId);
  record.m_nStatus = TRANSTATUS_WAIT_DIAL;
  if (g_TranQueue.UpdateIfStatus(record.m_nQueueId, *queuedStatus, record)) *queuedStatus = TRANSTATUS_WAIT_DIAL;
  PostTraffic(TRAFFIC_DIAL_REQUEST_SENT);
}

// What the dial worker's outcome makes of the record. `final`: no retry may follow (the lane's
// record is gone, or the worker stops). False when the one retry is due: the caller pauses and
// hands the record over again.
bool TakeDialOutcome(CRequest& record, const CRequest& outcome, bool laneGone, bool final) {
  record = outcome;
  const int status = outcome.m_nStatus;
  const bool financial = CRequest::IsFinancial(record.m_nTranCode);
  if (status == TRANSTATUS_DIAL_REPLY) {
    record.m_nStatus = TRANSTATUS_REPLY_READY;
    if (!record.m_HostData.bApproved)
      DropPendingReversal(record);
    else if (laneGone && financial)
      Reverse(record, "UndeliverableToClient");  // nobody is left to tell it
    return true;
  }
  const bool retry = record.m_nDialRetry != 0;
  record.m_nDialRetry = 0;
  // A failed exchange whose frame went out may have reached the host; a failed dial, or an
  // exchange that ended before its frame went out, sent nothing.
  const bool sent = status == TRANSTATUS_DIAL_EXCHANGE_FAILED && record.m_bMayHaveReachedHost;
  if (sent && financial) {
    Reverse(record, "ValueLinkTimeout");
    WriteLog(GetLogger(), "RESPONSE (reverse handler)from ValueLink (Dial) INTERFACE ->[%s] for %s",
             record.m_HostData.strTransportErrorText.c_str(), record.GetClientId().c_str());
    record.m_nStatus = TRANSTATUS_FAILED;
    return true;
  }
  if (retry && !final) return false;
  record.m_nStatus = TRANSTATUS_FAILED;
  if (!sent) DropPendingReversal(record);
  return true;
}

// The stop cut the dial wait off. A record the dial worker never took is withdrawn (it is never
// sent now) and fails; an outcome the dial worker wrote is kept; one it is still working on
// keeps its pending reversal for the next start.
void EndDialWaitAtStop(CRequest& record, int* queuedStatus) {
  std::optional<CRequest> outcome;
  const CDialHandOver::EState state = GetDialHandOver().Withdraw(record.m_nQueueId, &outcome);
  if (state == CDialHandOver::EState::Taken || state == CDialHandOver::EState::Unknown) {
    LeaveForNextStart(record);
    return;
  }
  const int handed = *queuedStatus;
  int written = TRANSTATUS_WAIT_DIAL;
  if (outcome) {
    written = outcome->m_nStatus;
    TakeDialOutcome(record, *outcome, false, true);
  } else {
    FailUnsent(record, kDialShuttingDown);
  }
  // The dial worker writes its outcome into the queue after the hand-over: the queue holds it
  // or still the handed record.
  if (g_TranQueue.UpdateIfStatus(record.m_nQueueId, written, record) ||
      g_TranQueue.UpdateIfStatus(record.m_nQueueId, handed, record))
    *queuedStatus = record.m_nStatus;
}

// The lane's session removed the record while the dial path had it: the dial outcome settles its
// pending reversal all the same (an approved reply nobody can deliver is reversed).
void EndDialWaitWithoutRecord(CRequest& record) {
  CDialHandOver& handOver = GetDialHandOver();
  std::optional<CRequest> outcome;
  CDialHandOver::EState state = handOver.Withdraw(record.m_nQueueId, &outcome);
  const uint32_t pollMs = static_cast<uint32_t>(GetHostTiming().dialPollMs);
  while (state == CDialHandOver::EState::Taken) {
    if (g_ValueLinkStopEvent.Wait(pollMs) == platform::WAIT_OBJECT_0) {
      LeaveForNextStart(record);
      return;
    }
    state = handOver.Look(record.m_nQueueId, &outcome);
  }
  if (state == CDialHandOver::EState::Unknown) {
    LeaveForNextStart(record);
    return;
  }
  if (outcome)
    TakeDialOutcome(record, *outcome, true, true);
  else
    FailUnsent(record, "Transaction removed before the dial worker took it.");
}

void DialHandOff(CRequest& record, int* queuedStatus) {
  if (!IsDialWorkerRunning()) {
    FailUnsent(record, kDialNotRunning);
    return;
  }
  // Once the stop has begun nothing new goes to the dial path.
  if (g_ValueLinkStopEvent.IsSet()) {
    FailUnsent(record, kDialShuttingDown);
    return;
  }
  if (!StoreReversalFirst(record)) return;
  const CHostTiming timing = GetHostTiming();
  if (g_DialLineUpEvent.IsSet()) record.m_nDialRetry = 1;
  HandToDial(record, queuedStatus);

  for (;;) {
    if (g_ValueLinkStopEvent.Wait(static_cast<uint32_t>(timing.dialPollMs)) == platform::WAIT_OBJECT_0) {
      EndDialWaitAtStop(record, queuedStatus);
      break;
    }
    CRequest queued;
    if (!g_TranQueue.GetById(record.m_nQueueId, queued)) {
      EndDialWaitWithoutRecord(record);
      break;
    }
    const int status = queued.m_nStatus;
    if (status != TRANSTATUS_DIAL_REPLY && status != TRANSTATUS_DIAL_FAILED &&
        status != TRANSTATUS_DIAL_EXCHANGE_FAILED)
      continue;
    *queuedStatus = status;
    if (TakeDialOutcome(record, queued, false, false)) break;
    // One retry over a fresh line.
    valuelink::RunDialRetryPauseHook();
    if (g_ValueLinkStopEvent.Wait(static_cast<uint32_t>(timing.dialRetryPauseMs)) == platform::WAIT_OBJECT_0) {
      TakeDialOutcome(record, queued, false, true);
      break;
    }
    record.m_nDialRetry = 0;
    record.m_HostData.ClearReplyFields();
    HandToDial(record, queuedStatus);
  }
  GetDialHandOver().Forget(record.m_nQueueId);
  PostTraffic(TRAFFIC_DIAL_RESPONSE_RECEIVED);
}

}  // namespace

namespace valuelink {

namespace {
std::mutex g_replyHookLock;
std::function<void(CRequest&)> g_replyHook;
std::function<void()> g_dialRetryPauseHook;  // under g_replyHookLock

void RunReplyHook(CRequest& record) {
  std::function<void(CRequest&)> hook;
  {
    std::lock_guard<std::mutex> guard(g_replyHookLock);
    hook = g_replyHook;
  }
  if (hook) hook(record);
}
}  // namespace

void SetReplyHookForTest(std::function<void(CRequest&)> hook) {
  std::lock_guard<std::mutex> guard(g_replyHookLock);
  g_replyHook = std::move(hook);
}

void SetDialRetryPauseHookForTest(std::function<void()> hook) {
  std::lock_guard<std::mutex> guard(g_replyHookLock);
  g_dialRetryPauseHook = std::move(hook);
}

void RunDialRetryPauseHook() {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> guard(g_replyHookLock);
    hook = g_dialRetryPauseHook;
  }
  if (hook) hook();
}

std::string MaskHostReplyForLog(const std::string& reply) {
  std::string masked;
  size_t start = 0;
  for (;;) {
    const size_t end = reply.find(FS, start);
    std::string field = reply.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (field.compare(0, 2, "70") == 0 && field.size() > 2) {
      const size_t valueLength = field.size() - 2;
      const size_t hidden = valueLength > 4 ? valueLength - 4 : 0;
      for (size_t i = 0; i < hidden; ++i) field[2 + i] = 'X';
    } else if (field.compare(0, 2, "35") == 0) {
      for (size_t i = 2; i < field.size(); ++i) field[i] = 'X';
    }
    masked += field;
    if (end == std::string::npos) break;
    masked += FS;
    start = end + 1;
  }
  return masked;
}

std::string ReversalReason(bool awaitingReply, bool datawireFlag, int32_t code, bool unreadReply) {
  if (awaitingReply) return kTimeoutReason;
  if (datawireFlag && code >= 0) {
    const int32_t rest = code % 50000;
    for (int32_t listed : {8, 11, 201, 203, 204, 205, 206, 405, 505}) {
      if (rest == listed) return FormatString("of %d error from datawire.", static_cast<int>(rest));
    }
  }
  // The host may have acted on a request whose response could not be read.
  if (unreadReply) return kTimeoutReason;
  return "";
}

bool SendViaDatawire(CRequest& record, CDatawireClient& client) {
  if (!StoreReversalFirst(record)) {
    client.Disconnect();
    return true;
  }
  CDatawireManager manager;
  MarkReversalSending(record);
  PostTraffic(TRAFFIC_AUTH_REQUEST_SENT);
  WriteLog(GetLogger(), "SENDING to ValueLink -> [%s] for %s", "{Truncated}", record.GetClientId().c_str());
  if (manager.SendPayload(client, record)) {
    record.m_HostData.strRawHostReply = manager.GetLastError().text;
    PostTraffic(TRAFFIC_AUTH_RESPONSE_RECEIVED);
    WriteLog(GetLogger(), "RESPONSE from ValueLink ->[%s] for %s",
             MaskHostReplyForLog(record.m_HostData.strRawHostReply).c_str(), record.GetClientId().c_str());
    RunReplyHook(record);
    record.ParseHostResponse();
    record.m_nStatus = TRANSTATUS_REPLY_READY;
    record.m_bMayHaveReachedHost = true;
    if (!record.m_HostData.bApproved) DropPendingReversal(record);
    return true;
  }
  const CDatawireError failure = manager.GetLastError();
  // Nothing of the request left, or Datawire answered that the host could not be reached.
  record.m_bMayHaveReachedHost =
      client.HasWrittenRequest() && !(failure.datawire && failure.code >= 0 && failure.code % 50000 == kHostNotReached);
  if (CRequest::IsFinancial(record.m_nTranCode)) {
    const std::string reason =
        ReversalReason(client.IsAwaitingReply(), failure.datawire, failure.code, failure.unreadReply);
    if (!reason.empty())
      Reverse(record, reason);
    else
      DropPendingReversal(record);
  }
  record.m_nStatus = TRANSTATUS_FAILED;
  record.m_HostData.strTransportErrorText = failure.message;
  WriteLog(GetLogger(), "RESPONSE from DATAWIRE ->[%s] for %s", failure.message.c_str(), record.GetClientId().c_str());
  return true;
}

void SendToValueLink(CRequest& record, int* queuedStatus) {
  record.m_bMayHaveReachedHost = false;  // a fresh attempt
  const int transport = TransportMethod();
  const bool dialCapable = transport == kTransportIpWithDial || transport == kTransportDialOnly;
  if (dialCapable && (g_DialLineUpEvent.IsSet() || transport == kTransportDialOnly)) {
    DialHandOff(record, queuedStatus);
    return;
  }
  CDatawireClient client(g_SspiInterface.FunctionTable(), g_SspiInterface.Credentials());
  client.SetServiceId(g_DatawireServiceId);
  std::string host;
  std::string errorText;
  bool connected = false;
  if (!g_HostList.GetCurrent(host)) {
    WriteLog(GetLogger(), "%s", kNoHostLine);
  } else if (client.ConnectTo(host)) {
    connected = true;
  } else if (!g_HostList.Next(host)) {
    WriteLog(GetLogger(), "%s", kNoHostLine);
  } else {
    WriteLog(GetLogger(), "ValueLink/Datawire/Connect (Trying Next Host) ERROR-> [%s]",
             client.GetLastErrorText().c_str());
    connected = client.ConnectTo(host);
    if (!connected) WriteLog(GetLogger(), "ValueLink/Datawire/Connect ERROR-> [%s]", client.GetLastErrorText().c_str());
  }
  if (!connected && !host.empty()) errorText = client.GetLastErrorText();
  if (!connected) {
    // Only a running dial-backup worker can take it over; otherwise the IP failure stands. A
    // connection that the stop cut short stays failed: nothing new goes out once it began.
    if (dialCapable && IsDialWorkerRunning() && !g_ValueLinkStopEvent.IsSet()) {
      client.Disconnect();
      DialHandOff(record, queuedStatus);
      return;
    }
    record.m_nStatus = TRANSTATUS_FAILED;
    record.m_HostData.strTransportErrorText = errorText;
    WriteLog(GetLogger(), "RESPONSE from ValueLink INTERFACE ->[%s] for %s", errorText.c_str(),
             record.GetClientId().c_str());
    return;
  }
  WriteLog(GetLogger(), "Connected to [%s].", host.c_str());
  SendViaDatawire(record, client);
}

}  // namespace valuelink

// --- The processor ---

CValueLinkProcessor::CValueLinkProcessor() = default;

CValueLinkProcessor::~CValueLinkProcessor() { Stop(); }

std::string CValueLinkProcessor::GetLastError() const {
  std::lock_guard<std::mutex> guard(m_errorLock);
  return m_lastError;
}

bool CValueLinkProcessor::Start() {
  if (m_thread && m_startedEvent.IsSet()) return true;  // already running
  m_failedEvent.Pulse();
  m_startedEvent.Pulse();
  m_stopEvent.Pulse();
  m_wakeEvent.Reset();
  g_ValueLinkStopEvent.Pulse();
  g_TranQueue.SetAddedEvent(&m_wakeEvent);
  m_thread = std::make_unique<platform::CThread>();
  if (!m_thread->Start([this] { ProcessingThread(); })) {
    m_thread.reset();
    AppMessageBox("The ValueLink Processing thread could NOT be started.\r\nThis error is FATAL!", 0, 0);
    return false;
  }
  if (platform::PumpWait({&m_failedEvent, &m_startedEvent, &m_stopEvent}) == 1) return true;
  m_stopEvent.Set();
  m_thread.reset();  // joins
  Stop();
  return false;
}

bool CValueLinkProcessor::Stop() {
  g_ValueLinkStopEvent.Set();
  if (!m_tickets.WaitForEmpty(GetHostTiming().stopWaitMs)) m_tickets.RemoveAll();
  m_stopEvent.Set();
  m_thread.reset();  // joins the processing thread when one runs
  JoinAllThreads();
  g_TranQueue.SetAddedEvent(nullptr);
  m_startedEvent.Reset();
  return true;
}

void CValueLinkProcessor::ProcessingThread() {
  const CParamMap params = g_ParamStore.GetParamSettings().GetParamMap();
  m_transportMethod = std::atoi(params.GetParamValue(PARAM_TRANSPORT_METHOD).c_str());
  const bool skipDiscovery = params.GetParamValue(PARAM_DO_NOT_CONNECT_ON_STARTUP) == "Y";
  if (m_transportMethod != kTransportDialOnly) {
    if (!skipDiscovery) {
      CDatawireManager manager;
      if (!manager.ServiceDiscovery()) {
        {
          std::lock_guard<std::mutex> guard(m_errorLock);
          m_lastError = manager.GetLastError().message;
        }
        m_failedEvent.Set();
        return;
      }
    } else {
      SetBuiltInHosts();
      m_dispatchCounter = -1;  // the first dispatch brings it to 0: a discovery follows it
    }
  }
  m_startedEvent.Set();
  for (;;) {
    ReapFinishedThreads();
    // Both steps look only at new records (cancel markers are queued new too).
    CRequestList snapshot;
    g_TranQueue.CopyWithStatus(TRANSTATUS_NEW, snapshot);
    CancelPending(snapshot);
    DispatchPending(snapshot);
    if (m_transportMethod != kTransportDialOnly && static_cast<uint32_t>(m_dispatchCounter.load()) % 100 == 0) {
      ++m_dispatchCounter;
      StartDiscoveryThread();
    }
    const int wake =
        platform::MsgWaitForAny({&m_stopEvent, &m_wakeEvent}, static_cast<uint32_t>(GetHostTiming().passMs));
    if (wake == platform::WAIT_OBJECT_0) return;
    if (wake == platform::WAIT_OBJECT_0 + 2) platform::DispatchThreadMessages();
  }
}

void CValueLinkProcessor::CancelPending(CRequestList& snapshot) {
  for (auto marker = snapshot.rbegin(); marker != snapshot.rend(); ++marker) {
    if (marker->m_nRequestState != REQSTATE_CANCEL || marker->m_nStatus == TRANSTATUS_FINISHED) continue;
    for (CRequest& record : snapshot) {
      // Reversals carry their lane's client id but are never the lane's to cancel.
      if (record.m_nRequestState == REQSTATE_CANCEL || record.m_nStatus != TRANSTATUS_NEW ||
          record.m_nTranCode == TRAN_REVERSAL || record.m_strClientId != marker->m_strClientId)
        continue;
      record.m_nStatus = TRANSTATUS_CANCELLED;
      g_TranQueue.UpdateIfStatus(record.m_nQueueId, TRANSTATUS_NEW, record);
    }
    marker->m_nStatus = TRANSTATUS_FINISHED;
    g_TranQueue.Update(marker->m_nQueueId, *marker);
  }
}

void CValueLinkProcessor::DispatchPending(CRequestList& snapshot) {
  for (CRequest& record : snapshot) {
    if (record.m_nStatus != TRANSTATUS_NEW || record.m_nRequestState != REQSTATE_ACCEPTED) continue;
    const bool stopping = g_ValueLinkStopEvent.IsSet();
    // A reversal met while stopping stays in the reversal store for the next start.
    if (stopping && record.m_nTranCode == TRAN_REVERSAL) continue;
    if (!stopping && m_inFlight.load() >= kMaxInFlight) break;  // stays new until a slot frees
    record.CreateHostMessage();
    const uint32_t ticket = m_tickets.Register();
    if (ticket == 0) {
      if (record.m_nTranCode == TRAN_REVERSAL) continue;
      record.m_nStatus = TRANSTATUS_NOT_DISPATCHED;
      record.m_nErrorCode = kNotDispatchedStopping;
      g_TranQueue.UpdateIfStatus(record.m_nQueueId, TRANSTATUS_NEW, record);
      continue;
    }
    record.m_nStatus = TRANSTATUS_SENT;
    if (!g_TranQueue.UpdateIfStatus(record.m_nQueueId, TRANSTATUS_NEW, record)) {
      m_tickets.Unregister(ticket);  // cancelled or removed meanwhile
      continue;
    }
    ++m_dispatchCounter;
    bool started = false;
    StartRequestThread(record, ticket, &started);
    if (!started) {
      m_tickets.Unregister(ticket);
      record.m_nStatus = TRANSTATUS_NOT_DISPATCHED;
      record.m_nErrorCode = kThreadNotStarted;
      g_TranQueue.Update(record.m_nQueueId, record);
    }
  }
}

void CValueLinkProcessor::StartRequestThread(const CRequest& record, uint32_t ticket, bool* started) {
  auto slot = std::make_unique<SRequestThread>();
  SRequestThread* self = slot.get();
  m_inFlight.fetch_add(1);
  std::lock_guard<std::mutex> guard(m_threadsLock);
  *started = self->thread.Start([this, record, ticket, self] { RequestThread(record, ticket, self); });
  if (*started)
    m_threads.push_back(std::move(slot));
  else
    m_inFlight.fetch_sub(1);
}

void CValueLinkProcessor::RequestThread(CRequest record, uint32_t ticket, SRequestThread* self) {
  int queuedStatus = TRANSTATUS_SENT;
  valuelink::SendToValueLink(record, &queuedStatus);
  if (!g_TranQueue.UpdateIfStatus(record.m_nQueueId, queuedStatus, record)) {
    CRequest queued;
    // The lane's session is gone, so nobody will deliver this outcome. (The dial hand-off has
    // settled its pending reversal itself: the id is cleared then.)
    if (!g_TranQueue.GetById(record.m_nQueueId, queued) && record.m_nPendingReversalId != 0) {
      if (record.m_nStatus == TRANSTATUS_REPLY_READY && record.m_HostData.bApproved &&
          CRequest::IsFinancial(record.m_nTranCode))
        Reverse(record, "UndeliverableToClient");
      else
        DropPendingReversal(record);
    }
  }
  m_tickets.Unregister(ticket);
  m_inFlight.fetch_sub(1);
  self->done.store(true);
  m_wakeEvent.Set();
}

void CValueLinkProcessor::StartDiscoveryThread() {
  const uint32_t ticket = m_tickets.Register();  // 0 while stopping: it runs without one
  auto slot = std::make_unique<SRequestThread>();
  SRequestThread* self = slot.get();
  std::lock_guard<std::mutex> guard(m_threadsLock);
  if (self->thread.Start([this, ticket, self] { DiscoveryThread(ticket, self); }))
    m_threads.push_back(std::move(slot));
  else
    m_tickets.Unregister(ticket);
}

void CValueLinkProcessor::DiscoveryThread(uint32_t ticket, SRequestThread* self) {
  WriteLog(GetLogger(), "SENDING (Service Discovery) to ValueLink ");
  CDatawireManager manager;
  if (manager.ServiceDiscovery())
    WriteLog(GetLogger(), "SENDING (Service Discovery) to ValueLink was Successful (discovered at LEAST one host)");
  else
    WriteLog(GetLogger(), "SENDING (Service Discovery) to ValueLink failed. ");
  m_tickets.Unregister(ticket);
  self->done.store(true);
}

void CValueLinkProcessor::ReapFinishedThreads() {
  std::list<std::unique_ptr<SRequestThread>> finished;
  {
    std::lock_guard<std::mutex> guard(m_threadsLock);
    for (auto it = m_threads.begin(); it != m_threads.end();) {
      if ((*it)->done.load()) {
        finished.push_back(std::move(*it));
        it = m_threads.erase(it);
      } else {
        ++it;
      }
    }
  }
  finished.clear();  // joins each; their bodies have ended or are returning
}

void CValueLinkProcessor::JoinAllThreads() {
  std::list<std::unique_ptr<SRequestThread>> all;
  {
    std::lock_guard<std::mutex> guard(m_threadsLock);
    all.swap(m_threads);
  }
  all.clear();
}
