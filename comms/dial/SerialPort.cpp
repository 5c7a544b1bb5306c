// The serial port's operations. Everything here runs on the owner's thread except
// CommEventThread. Waits take WaitAbort(1) as their step, so the abort event ends them at once;
// elapsed times follow the tick counter's wrap rule.
#include "comms/dial/SerialPort.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/Logger.h"
#include "platform/MessagePump.h"
#include "platform/Tick.h"

namespace {

constexpr char kCarriageReturn = 0x0D;
constexpr char kLineFeed = 0x0A;
// How long the command's echo may take before it is purged.
constexpr uint32_t kEchoSettleMs = 40;
// The comm-event thread's look at the lines, and its pause after reporting bytes that the
// owner has not read yet.
constexpr uint32_t kCommPollMs = 5;

uint32_t Elapsed(uint32_t start) { return platform::TickElapsed(start, platform::GetTickCount()); }

}  // namespace

CSerialPort::~CSerialPort() { Close(); }

// Brings the port up in a fixed order: events and kept bytes cleared, number checked, device
// opened and configured, then the comm-event thread. Each failure past the opening closes the
// device again and leaves its reason in m_openError. A port that is already open is closed first.
bool CSerialPort::Open(int portNumber, int baud, char parity, char dataBits, char stopBits) {
  if (IsOpen() && !Close()) return false;
  m_failedEvent.Pulse();
  m_startedEvent.Pulse();
  m_stopEvent.Pulse();
  m_openError.clear();
  m_kept.clear();
  if (portNumber < 1 || portNumber > 255) {
    m_openError = "port number out of range";
    return false;
  }
  std::string path;
  if (!platform::ComPortDevicePath(portNumber, &path, &m_openError)) return false;
  if (!m_device.Open(path, platform::ModemLinesSocketPath(), &m_openError)) return false;
  // A character other than the listed ones becomes 0, and Configure gets that 0 to judge.
  const int data = dataBits == '7' ? 7 : dataBits == '8' ? 8 : 0;
  const int stop = stopBits == '1' ? 1 : stopBits == '2' ? 2 : 0;
  if (!m_device.Configure(baud, parity, data, stop)) {
    m_openError = "line settings refused";
    m_device.Close();
    return false;
  }
  m_dtrOn = true;
  m_commThread = std::make_unique<platform::CThread>();
  if (!m_commThread->Start([this] { CommEventThread(); })) {
    m_commThread.reset();
    m_openError = "comm-event thread not started";
    m_device.Close();
    return false;
  }
  // The result is the index in the list, so 1 means m_startedEvent. The thread sets it after its
  // first look at the lines, so later changes are measured against a status taken before Open
  // returns.
  if (platform::PumpWait({&m_failedEvent, &m_startedEvent}) == 1) return true;
  m_stopEvent.Set();
  m_commThread.reset();
  m_device.Close();
  m_openError = "comm-event thread failed";
  return false;
}

bool CSerialPort::Close() {
  if (!IsOpen()) return true;
  // The stop event must come before the reset, which joins: without it the thread would keep
  // polling and the join would not end. The device closes only after the join because the thread
  // still uses it until then.
  m_stopEvent.Set();
  m_commThread.reset();  // joins
  m_startedEvent.Reset();
  m_device.Close();
  m_dtrOn = false;
  m_kept.clear();
  return true;
}

// Turns input and line changes into events for the owner. It reads no bytes and leaves m_kept and
// m_received alone; those have no lock and belong to the owner's thread.
void CSerialPort::CommEventThread() {
  platform::SModemStatus last;
  if (!GetLines(last)) last = {};
  m_startedEvent.Set();
  for (;;) {
    const int wake = m_device.WaitForInput({&m_stopEvent, m_abortEvent}, kCommPollMs);
    // 0 is the stop event and 1 the abort event, by their places in the list; either one ends the
    // thread.
    if (wake == 0 || wake == 1) return;
    if (wake == platform::CSerialDevice::kInputReady) {
      m_receivedEvent.Set();
      // The bytes stay until the owner reads them; do not spin on them meanwhile.
      if (platform::WaitForAny({&m_stopEvent, m_abortEvent ? m_abortEvent : &m_neverSet}, kCommPollMs) !=
          platform::WAIT_TIMEOUT)
        return;
    } else if (wake == platform::CSerialDevice::kWaitFailed) {
      // A wait that fails at once would otherwise make this loop spin, so it pauses here and then
      // still looks at the lines.
      if (platform::WaitForAny({&m_stopEvent, m_abortEvent ? m_abortEvent : &m_neverSet}, kCommPollMs) !=
          platform::WAIT_TIMEOUT)
        return;
    }
    platform::SModemStatus now;
    // A failed reading leaves the last known status in place, so a change is reported at the next
    // reading that succeeds.
    if (!GetLines(now)) continue;
    if (now.carrier != last.carrier) m_carrierEvent.Set();
    if (now.cts != last.cts) m_ctsEvent.Set();
    if (now.dsr != last.dsr) m_dsrEvent.Set();
    last = now;
  }
}

bool CSerialPort::GetLines(platform::SModemStatus& status) {
  platform::IModemLines* lines = m_device.Lines();
  return lines != nullptr && lines->GetStatus(status);
}

// A pause that the abort event cuts short. SERIAL_TIMEOUT is the normal result here and means the
// full time passed.
int CSerialPort::WaitAbort(uint32_t ms) {
  platform::CEvent* event = m_abortEvent ? m_abortEvent : &m_neverSet;
  return event->Wait(ms) == platform::WAIT_OBJECT_0 ? SERIAL_ABORTED : SERIAL_TIMEOUT;
}

int CSerialPort::Write(const void* data, size_t length, uint32_t timeoutMs) {
  m_transmit.assign(static_cast<const char*>(data), length);
  return WriteBuffer(length, timeoutMs);
}

// Sends the first bytes of m_transmit, which the caller has filled. One timeout covers both the
// hand-over to the driver and the draining, so it must allow for line speed: at 19200 baud 7E1 a
// character takes 10 bits, and 960 bytes need about 500 ms.
int CSerialPort::WriteBuffer(size_t length, uint32_t timeoutMs) {
  if (length == 0) return SERIAL_OK;
  if (!IsOpen() || length > m_transmit.size() || m_device.OutputCount() < 0) return SERIAL_ERROR;
  const uint32_t start = platform::GetTickCount();
  size_t sent = 0;
  // Every byte goes to the driver, then the driver's queue drains to the line.
  for (;;) {
    if (sent < length) {
      const long n = m_device.WriteSome(m_transmit.data() + sent, length - sent);
      if (n < 0) {
        m_device.PurgeOutput();
        return SERIAL_ERROR;
      }
      sent += static_cast<size_t>(n);
      // While the driver keeps taking bytes there is no pause; the abort and timeout checks run
      // when it takes none or while its queue drains.
      if (n > 0) continue;
    } else if (m_device.OutputCount() <= 0) {
      return SERIAL_OK;
    }
    if (WaitAbort(1) == SERIAL_ABORTED) {
      m_device.PurgeOutput();
      return SERIAL_ABORTED;
    }
    if (Elapsed(start) > timeoutMs) {
      // Drops what the driver still holds, so the tail of an abandoned command does not go out
      // ahead of the next one.
      m_device.PurgeOutput();
      WriteLog(GetLogger(), "TIMED OUT! on TRANSMIT!! [%s]\n", FormatComStat().c_str());
      return SERIAL_TIMEOUT;
    }
  }
}

std::string CSerialPort::FormatComStat() {
  platform::SModemStatus lines;
  const bool known = GetLines(lines);
  char text[128];
  std::snprintf(text, sizeof text, "COMSTAT [cbInQue = %d,cbOutQue = %d, ctsHold = %d,DsrHold = %d",
                std::max(0, m_device.InputCount()), std::max(0, m_device.OutputCount()), known && !lines.cts ? 1 : 0,
                0);
  return text;
}

int CSerialPort::GetInQueue() {
  const int waiting = m_device.InputCount();
  return static_cast<int>(m_kept.size()) + std::max(0, waiting);
}

int CSerialPort::Read(int maximum) {
  m_received = 0;
  size_t wanted = kMaxReadCount;
  if (maximum >= 0) wanted = std::min(wanted, static_cast<size_t>(maximum));
  if (wanted == 0 || !IsOpen()) return 0;
  // Kept bytes are older than the driver's, so they go first and alone. With 3 kept and 10 waiting
  // at the driver, Read(-1) returns 3 and the next call gets the 10.
  if (!m_kept.empty()) {
    m_received = std::min(wanted, m_kept.size());
    std::memcpy(m_receive, m_kept.data(), m_received);
    m_kept.erase(0, m_received);
    return static_cast<int>(m_received);
  }
  const int waiting = m_device.InputCount();
  if (waiting <= 0) return 0;
  wanted = std::min(wanted, static_cast<size_t>(waiting));
  const long n = m_device.ReadSome(m_receive, wanted);
  m_received = n > 0 ? static_cast<size_t>(n) : 0;
  return static_cast<int>(m_received);
}

void CSerialPort::PurgeReceive() {
  m_kept.clear();
  m_device.PurgeInput();
}

bool CSerialPort::IsDsrOn() {
  platform::SModemStatus lines;
  return IsOpen() && GetLines(lines) && lines.dsr;
}

bool CSerialPort::IsCtsOn() {
  platform::SModemStatus lines;
  return IsOpen() && GetLines(lines) && lines.cts;
}

// A closed port or an unreadable status counts as no carrier, so CDialBackup then treats the call
// as lost.
bool CSerialPort::IsCarrier() {
  platform::SModemStatus lines;
  return IsOpen() && GetLines(lines) && lines.carrier;
}

bool CSerialPort::DropDtr() {
  platform::IModemLines* lines = m_device.Lines();
  if (lines == nullptr || !lines->SetDtr(false)) return false;
  m_dtrOn = false;
  return true;
}

bool CSerialPort::RaiseDtr() {
  platform::IModemLines* lines = m_device.Lines();
  if (lines == nullptr || !lines->SetDtr(true)) return false;
  m_dtrOn = true;
  return true;
}

// Each look at the carrier follows a 5 ms pause, so a time of 0 returns false without looking.
bool CSerialPort::WaitForCarrier(uint32_t ms) {
  const uint32_t start = platform::GetTickCount();
  while (Elapsed(start) < ms) {
    if (WaitAbort(5) == SERIAL_ABORTED) return false;
    if (IsCarrier()) return true;
  }
  return false;
}

int CSerialPort::SendCommand(const std::string& command, bool addCr) {
  if (!addCr) {
    PurgeReceive();
    return Write(command, m_timings.commandWriteMs);
  }
  // The text goes out without its CR, so the modem echoes it but does not act yet. The echo is
  // purged before the CR is sent; purging after it could discard the answer.
  const int result = Write(command, m_timings.commandWriteMs);
  if (result != SERIAL_OK) return result;
  if (WaitAbort(kEchoSettleMs) == SERIAL_ABORTED) return SERIAL_ABORTED;
  PurgeReceive();  // the modem's echo of the command
  m_transmit.assign(1, kCarriageReturn);
  return WriteBuffer(1, m_timings.commandWriteMs);
}

// Returns the next non-empty line without CR or LF. On a timeout or abort, line holds whatever
// part had arrived.
int CSerialPort::ReadLine(uint32_t ms, std::string& line) {
  line.clear();
  const uint32_t start = platform::GetTickCount();
  for (;;) {
    if (Elapsed(start) > ms) return SERIAL_TIMEOUT;
    if (WaitAbort(1) == SERIAL_ABORTED) return SERIAL_ABORTED;
    if (GetInQueue() == 0) continue;
    const int n = Read(-1);
    for (int i = 0; i < n; ++i) {
      const char byte = m_receive[i];
      // For CR LF "CONNECT" CR LF ENQ, 12 bytes, the LF at index 1 is skipped as an empty line and
      // the one at 10 ends the line. The remaining byte, the ENQ, goes back to m_kept, where
      // WaitForEnq finds it.
      if (byte == kLineFeed) {
        if (line.empty()) continue;
        // What came after the line end is the next read's.
        m_kept.insert(0, m_receive + i + 1, static_cast<size_t>(n - i - 1));
        return SERIAL_OK;
      }
      if (byte != kCarriageReturn) line += byte;
    }
  }
}

int CSerialPort::WaitOK(uint32_t ms) {
  std::string text;
  const uint32_t start = platform::GetTickCount();
  for (;;) {
    if (Elapsed(start) > ms) return SERIAL_TIMEOUT;
    if (WaitAbort(1) == SERIAL_ABORTED) return SERIAL_ABORTED;
    if (GetInQueue() == 0) continue;
    // The text gathers over several reads, so an "OK" split between two bursts is still found.
    // Bytes after the match are consumed too.
    text.append(m_receive, static_cast<size_t>(Read(-1)));
    if (text.find("OK") != std::string::npos || text.find("0\r") != std::string::npos) return SERIAL_OK;
  }
}

bool CSerialPort::HangUpByDTR() {
  DropDtr();
  bool carrierOff = false;
  const uint32_t start = platform::GetTickCount();
  while (Elapsed(start) < m_timings.carrierDropMs) {
    if (WaitAbort(1) == SERIAL_ABORTED) break;
    if (!IsCarrier()) {
      carrierOff = true;
      break;
    }
  }
  // Carrier loss alone is not enough: the modem must also answer. If the carrier stayed on, the
  // answer is not waited for.
  const bool hungUp = carrierOff && WaitOK(m_timings.hangUpAnswerMs) == SERIAL_OK;
  // DTR goes up again on every path, abort included, since the "+++" fallback and the next dial
  // need a modem that sees DTR on.
  const bool raised = RaiseDtr();
  return hungUp && raised;
}

// Tries the DTR drop first and falls back to the escape sequence; in the fallback only the modem's
// answer to ATH0 decides the result.
bool CSerialPort::HangUp() {
  if (HangUpByDTR()) return true;
  // The modem takes "+++" as an escape only with silence before and after it, hence the two guard
  // pauses and no CR; otherwise it passes as data to the host.
  if (WaitAbort(m_timings.escapeGuardMs) == SERIAL_ABORTED) return false;
  SendCommand("+++", false);
  if (WaitAbort(m_timings.escapeGuardMs) == SERIAL_ABORTED) return false;
  SendCommand("ATH0", true);
  return WaitOK(m_timings.hangUpAnswerMs) == SERIAL_OK;
}
