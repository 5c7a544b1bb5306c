// The dial worker's thread, step by step: clear g_DialLineUpEvent, open the port (19200 7E1),
// check DSR and CTS, report started; then every 50 ms a pass over g_TranQueue. For each record
// with status 8 and request state 0, in queue order:
//   - a reversal while the line from an earlier exchange is up hangs up first (fresh call);
//   - no carrier: initialise the modem and dial; failing that the record gets status 9;
//   - carrier up: g_DialLineUpEvent is set and the frame is exchanged: status 10 with the
//     reply parsed into the record, or status 11 and a hang-up.
// A record is taken through the hand-over (comms/transport/DialHandOver.h), so one whose request
// thread has stopped waiting is never sent, and the outcome goes there before the queue; a
// record whose frame went out is marked as one that may have reached the host.
// Every failure reaches the lane only through the record's status and transport error text;
// the ValueLink worker turns 10 into 7, and 9 or 11 into a retry or 4 (with a reversal for a
// failed exchange of a financial transaction).
#include "comms/dial/DialBackup.h"

#include <cstdio>

#include "comms/transport/DialHandOver.h"
#include "comms/transport/TransportEvents.h"
#include "core/Logger.h"
#include "engine/TranQueue.h"
#include "engine/reversal/Reversal.h"
#include "params/ParamStore.h"
#include "platform/MessagePump.h"
#include "platform/Tick.h"

namespace {

constexpr uint32_t kPassIntervalMs = 50;
// The pause before a bad reply is refused, so the rest of it has arrived and is purged.
constexpr uint32_t kBadLrcSettleMs = 50;

constexpr const char* kDialFailureAnswers[] = {"NO CARRIER", "ERROR",       "NO DIALTONE", "BUSY",
                                               "NO ANSWER",  "LINE IN USE", "DIGITAL"};

constexpr char kTransmitFailed[] = "Com Port Transmit Failed!";
constexpr char kNoInitAnswer[] = "Modem Failed - No Response to Init Command";
constexpr char kNoDialAnswer[] = "Modem Failed - No Response to Dial Command";
constexpr char kFailedToConnect[] = "Failed To Connect.";
constexpr char kHangUpFailed[] = "Failed to Hang up Modem!";
constexpr char kResponseTimeout[] = "Timeout Waiting for Response.";
constexpr char kBadLrc[] = "Bad LRC on Response NAK'd.";
constexpr char kLostCarrier[] = "Lost Carrier Waiting for Response.";
constexpr char kShuttingDown[] = "Dial Backup Server Shutting Down.";

std::string WithPort(const char* format, int port) {
  char text[512];
  std::snprintf(text, sizeof text, format, port);
  return text;
}

uint32_t Elapsed(uint32_t start) { return platform::TickElapsed(start, platform::GetTickCount()); }

}  // namespace

std::string BuildDialFrame(const std::string& hostRequest) {
  std::string frame;
  frame.reserve(hostRequest.size() + 3);
  frame += kDialStx;
  frame += hostRequest;
  frame += kDialEtx;
  char lrc = 0;
  for (size_t i = 1; i < frame.size(); ++i) lrc = static_cast<char>(lrc ^ frame[i]);
  frame += lrc;
  return frame;
}

bool CheckLrc(const std::string& replyText, char received) {
  char lrc = kDialEtx;
  for (char c : replyText) lrc = static_cast<char>(lrc ^ c);
  return lrc == received;
}

std::string BuildDialCommand(const std::string& dialPrefix, const std::string& phoneNumber) {
  return kDialCommandPrefix + dialPrefix + phoneNumber;
}

bool IsDialFailureAnswer(const std::string& line) {
  for (const char* answer : kDialFailureAnswers)
    if (line.find(answer) != std::string::npos) return true;
  return false;
}

CDialBackup::~CDialBackup() {
  Stop();
  m_serialPort.Close();
}

bool CDialBackup::Start(int comPort) {
  if (m_thread) Stop();
  m_nComPort = comPort;
  m_failedEvent.Pulse();
  m_startedEvent.Pulse();
  m_stopEvent.Pulse();
  // A [serial] setting that cannot name a device stops the start here, naming its key.
  std::string error;
  if (!platform::ComPortDevicePath(comPort, nullptr, &error)) {
    SetLastError(error);
    return false;
  }
  m_thread = std::make_unique<platform::CThread>();
  if (!m_thread->Start([this] { DialWorker(); })) {
    m_thread.reset();
    SetLastError("The Dial Backup thread could NOT be started.");
    return false;
  }
  if (platform::PumpWait({&m_failedEvent, &m_startedEvent}) == 1) {
    SetDialWorkerRunning(true);
    return true;
  }
  m_stopEvent.Set();
  m_thread.reset();  // joins
  return false;
}

void CDialBackup::Stop() {
  // From here on a record handed to the dial path fails at once instead of waiting.
  SetDialWorkerRunning(false);
  m_stopEvent.Set();
  m_thread.reset();  // joins the thread if one runs
  m_startedEvent.Reset();
}

std::string CDialBackup::GetLastError() const {
  std::lock_guard<std::mutex> hold(m_errorLock);
  return m_strLastError;
}

void CDialBackup::SetLastError(const std::string& text) {
  std::lock_guard<std::mutex> hold(m_errorLock);
  m_strLastError = text;
}

void CDialBackup::DialWorker() {
  g_DialLineUpEvent.Reset();
  m_serialPort.SetAbortEvent(&m_stopEvent);
  m_serialPort.SetTimings(m_timings);
  if (!m_serialPort.Open(m_nComPort, 19200, 'E', '7', '1')) {
    WriteLog(GetLogger(), "Dial Backup: COM%d: %s", m_nComPort, m_serialPort.GetOpenError().c_str());
    SetLastError(WithPort("Could not Open Com Port %d.", m_nComPort));
    m_failedEvent.Set();
    return;
  }
  if (!CheckModemLine(1) || !CheckModemLine(2)) {
    m_serialPort.Close();
    m_failedEvent.Set();
    return;
  }
  m_startedEvent.Set();

  // Set when an exchange of a transaction that is not a reversal failed; cleared whenever a
  // record finds the carrier off.
  bool afterFailure = false;
  for (;;) {
    ServeRecords(afterFailure);
    if (m_stopEvent.Wait(kPassIntervalMs) == platform::WAIT_OBJECT_0) break;
    if (!m_serialPort.IsCarrier() && g_DialLineUpEvent.IsSet()) g_DialLineUpEvent.Reset();
  }
  // Closing drops DTR, and the initialisation makes the modem hang up on DTR loss.
  m_serialPort.Close();
}

bool CDialBackup::CheckModemLine(int line) {
  if (!m_serialPort.IsOpen()) return false;
  if (line == 1) {
    if (m_serialPort.IsDsrOn()) return true;
    SetLastError(WithPort("DSR found Inactive on Com Port %d.\r\nMake Sure Corvane Device is Connected and Powered.",
                          m_nComPort));
    return false;
  }
  if (m_serialPort.IsCtsOn()) return true;
  SetLastError(
      WithPort("CTS found Inactive on Com Port %d.\r\nYou may have a defective COM Port.\r\nIf you are "
               "emulating a COM Port,(USB to Serial Converter or equivalent)\r\nthe emulation may not fully "
               "support Flow Control.\r\nFlow Control is required.\r\n",
               m_nComPort));
  return false;
}

void CDialBackup::ServeRecords(bool& afterFailure) {
  CRequestList snapshot;
  g_TranQueue.CopyAll(snapshot);
  for (const CRequest& listed : snapshot) {
    if (listed.m_nStatus != TRANSTATUS_WAIT_DIAL || listed.m_nRequestState != REQSTATE_ACCEPTED) continue;
    // Its request thread may have stopped waiting for it: then it is never sent.
    if (!GetDialHandOver().Take(listed.m_nQueueId)) continue;
    // An exchange before this one may have taken seconds: work on the record as it is now.
    CRequest record;
    if (!g_TranQueue.GetById(listed.m_nQueueId, record) || record.m_nStatus != TRANSTATUS_WAIT_DIAL) {
      GetDialHandOver().GiveBack(listed.m_nQueueId);
      continue;
    }
    const bool reversal = record.m_nTranCode == TRAN_REVERSAL;

    if (m_serialPort.IsCarrier() && !afterFailure && reversal) {
      // A reversal always goes on a fresh call.
      if (!HangUp() && !HangUp()) {
        SetLastError(kHangUpFailed);
        FailRecord(record, TRANSTATUS_DIAL_FAILED);
        continue;
      }
    }
    if (!m_serialPort.IsCarrier()) {
      afterFailure = false;
      if (!InitModem() || !DialHost()) {
        FailRecord(record, TRANSTATUS_DIAL_FAILED);
        continue;
      }
    }
    if (!m_serialPort.IsCarrier()) {  // stays in 8 for the next pass
      GetDialHandOver().GiveBack(record.m_nQueueId);
      continue;
    }
    g_DialLineUpEvent.Set();
    if (ExchangeFrame(record)) {
      record.ParseHostResponse();
      record.m_nStatus = TRANSTATUS_DIAL_REPLY;
      WriteOutcome(record);
    } else {
      afterFailure = !reversal;
      FailRecord(record, TRANSTATUS_DIAL_EXCHANGE_FAILED);
      HangUp();  // a failure here is not reported
    }
  }
}

void CDialBackup::FailRecord(CRequest& record, int status) {
  record.m_nStatus = status;
  record.m_HostData.strTransportErrorText = GetLastError();
  WriteLog(GetLogger(), "Dial Backup -> [%s] for %s", record.m_HostData.strTransportErrorText.c_str(),
           record.GetClientId().c_str());
  WriteOutcome(record);
}

void CDialBackup::WriteOutcome(const CRequest& record) {
  // The hand-over first: a request thread whose record the lane's session removed meanwhile
  // still learns the outcome there. Written only over the handed record, never over what its
  // request thread wrote after it withdrew or read the outcome.
  GetDialHandOver().Finish(record.m_nQueueId, record);
  g_TranQueue.UpdateIfStatus(record.m_nQueueId, TRANSTATUS_WAIT_DIAL, record);
}

bool CDialBackup::InitModem() {
  for (int attempt = 0; attempt < 2; ++attempt) {
    m_serialPort.PurgeReceive();
    if (m_serialPort.SendCommand(kModemInitString, true) != SERIAL_OK) {
      SetLastError(kTransmitFailed);
      return false;
    }
    std::string line;
    if (m_serialPort.ReadLine(m_timings.initAnswerMs, line) == SERIAL_OK) {
      // The first answer may be the echo of the command; the initialisation turns echo off.
      SetLastError(line);
      if (line.find("OK") != std::string::npos) return true;
    } else {
      SetLastError(kNoInitAnswer);
    }
  }
  return false;
}

bool CDialBackup::DialHost() {
  const CParamMap params = g_ParamStore.GetParamSettings().GetParamMap();
  const std::string command =
      BuildDialCommand(params.GetParamValue(PARAM_DIAL_PREFIX), params.GetParamValue(PARAM_AUTHORIZATION_PHONE_NUMBER));
  if (m_serialPort.SendCommand(command, true) != SERIAL_OK) {
    SetLastError(kTransmitFailed);
    return false;
  }
  std::string line;
  if (m_serialPort.ReadLine(m_timings.dialAnswerMs, line) != SERIAL_OK) {
    SetLastError(kNoDialAnswer);
    return false;
  }
  if (line.find("CONNECT") != std::string::npos && m_serialPort.WaitForCarrier(m_timings.connectCarrierMs)) return true;
  SetLastError(IsDialFailureAnswer(line) ? line : kFailedToConnect);
  return false;
}

bool CDialBackup::HangUp() {
  if (g_DialLineUpEvent.IsSet()) g_DialLineUpEvent.Reset();
  return m_serialPort.HangUp();
}

bool CDialBackup::WaitForEnq() {
  const uint32_t start = platform::GetTickCount();
  while (Elapsed(start) < m_timings.enqWaitMs) {
    if (m_stopEvent.Wait(1) == platform::WAIT_OBJECT_0) return false;
    if (!m_serialPort.IsCarrier()) return false;
    if (m_serialPort.GetInQueue() == 0) continue;
    m_serialPort.Read(-1);
    if (m_serialPort.Received().find(kDialEnq) != std::string_view::npos) return true;
  }
  return false;
}

bool CDialBackup::ExchangeFrame(CRequest& record) {
  const std::string frame = BuildDialFrame(record.m_HostData.strHostRequest);
  WaitForEnq();  // the frame goes out whether the ENQ came or not
  // Once the worker is stopping no transaction starts out to the host.
  if (m_stopEvent.IsSet()) {
    SetLastError(kShuttingDown);
    return false;
  }
  MarkReversalSending(record);
  record.m_bMayHaveReachedHost = true;  // from here on the host may act on it
  m_serialPort.Write(frame, m_timings.commandWriteMs);

  SetLastError(kResponseTimeout);
  enum class Reading { WaitingForStx, InsideReply, LrcByte } reading = Reading::WaitingForStx;
  std::string reply;
  // One window for the whole exchange, resends and NAKs included.
  const uint32_t start = platform::GetTickCount();
  while (Elapsed(start) < m_timings.responseWindowMs) {
    if (m_stopEvent.Wait(1) == platform::WAIT_OBJECT_0) {
      SetLastError(kShuttingDown);
      return false;
    }
    if (!m_serialPort.IsCarrier()) {
      SetLastError(kLostCarrier);
      return false;
    }
    if (m_serialPort.GetInQueue() == 0) continue;
    m_serialPort.Read(-1);
    const std::string bytes(m_serialPort.Received());
    for (size_t i = 0; i < bytes.size(); ++i) {
      const char byte = bytes[i];
      if (reading == Reading::WaitingForStx) {
        if (byte == kDialStx) {
          reading = Reading::InsideReply;
        } else if (byte == kDialNak) {
          // The host refused the frame; after its ENQ the same frame goes again. An ENQ that
          // came in the same burst as the NAK is still there for WaitForEnq.
          m_serialPort.KeepForNextRead(std::string_view(bytes).substr(i + 1));
          if (WaitForEnq()) {
            m_serialPort.PurgeReceive();
            m_serialPort.Write(frame, m_timings.commandWriteMs);
          }
          break;
        }
      } else if (reading == Reading::InsideReply) {
        if (byte == kDialEtx)
          reading = Reading::LrcByte;
        else
          reply += byte;
      } else if (CheckLrc(reply, byte)) {
        m_serialPort.Write(std::string(1, kDialAck), m_timings.commandWriteMs);
        record.m_HostData.strRawHostReply = reply;
        return true;
      } else {
        reply.clear();
        reading = Reading::WaitingForStx;
        m_serialPort.WaitAbort(kBadLrcSettleMs);
        m_serialPort.PurgeReceive();
        m_serialPort.Write(std::string(1, kDialNak), m_timings.commandWriteMs);
        SetLastError(kBadLrc);
      }
    }
  }
  return false;
}
