/*
 * Plays the far end of a serial line on one thread, where Run polls the pseudo-terminal's master
 * side, the lines socket and a wake pipe. Bytes from the terminal pass through OnLineBytes to
 * OnCommand in command mode and to OnOnlineByte while online; a complete frame goes on to OnFrame
 * and the host function. Text from the socket goes to OnLinesText, where a loss of DTR ends the
 * call. A test's own thread changes the script and reads the counters under m_lock, which the
 * handlers also hold while they work.
 */
#include "tests/support/ScriptedModem.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "platform/ModemLinesProtocol.h"

namespace testsupport {

namespace {

constexpr char kStx = 0x02, kEtx = 0x03, kEnq = 0x05, kAck = 0x06, kNak = 0x15, kFs = 0x1C;

// XOR of the text's bytes and the closing ETX, which is why it starts from kEtx: for "A" it is
// 0x03 ^ 0x41 = 0x42. STX is not included.
char Lrc(const std::string& text) {
  char lrc = kEtx;
  for (char c : text) lrc = static_cast<char>(lrc ^ c);
  return lrc;
}

// Serves sockets, the terminal and the pipe alike. MSG_NOSIGNAL turns a closed peer into an error
// instead of a SIGPIPE; a descriptor that is no socket fails with ENOTSOCK and is written with
// write(). A negative descriptor is ignored, so line reports are simply dropped while no port is
// connected, and an error drops the rest of the bytes.
void WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (fd >= 0 && done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) {
      const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (w <= 0) return;
      done += static_cast<size_t>(w);
      continue;
    }
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

CScriptedModem::CScriptedModem(const std::string& folder) {
  m_host = [](const std::string&) { return std::string("3900") + kFs + "38AB12"; };
  m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0)
    throw std::runtime_error("no pseudo-terminal");
  m_devicePath = ::ptsname(m_master);
  m_slaveHold = ::open(m_devicePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  // Raw mode keeps the terminal layer from echoing the modem's own output back to it and from
  // translating CR and LF.
  termios t;
  ::tcgetattr(m_slaveHold, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(m_slaveHold, TCSANOW, &t);

  m_linesPath = folder + "/lines.sock";
  m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, m_linesPath.c_str(), sizeof address.sun_path - 1);
  if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_listener, 4) != 0)
    throw std::runtime_error("no lines socket");
  if (::pipe2(m_wake, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
  // The thread starts last, since Run uses the descriptors opened above.
  m_thread.Start([this] { Run(); });
}

CScriptedModem::~CScriptedModem() {
  // Run may be blocked in a poll without a timeout, so the byte in the pipe wakes it. The
  // descriptors are closed after the join, when Run no longer uses them.
  m_stop = true;
  WriteAll(m_wake[1], "x");
  m_thread.Join();
  for (int fd : {m_master, m_slaveHold, m_listener, m_lines, m_wake[0], m_wake[1]})
    if (fd >= 0) ::close(fd);
}

// Replaces the whole script, including what is left of the nakFrames and badLrcReplies counts. CTS
// and DSR are both reported when either changes; a port that connects later gets the current state
// from Run.
void CScriptedModem::SetBehaviour(const SBehaviour& behaviour) {
  std::lock_guard<std::mutex> hold(m_lock);
  const bool changed = behaviour.cts != m_behaviour.cts || behaviour.dsr != m_behaviour.dsr;
  m_behaviour = behaviour;
  if (changed) {
    SendLinesLocked(modemlines::FormatLine(modemlines::kCts, behaviour.cts));
    SendLinesLocked(modemlines::FormatLine(modemlines::kDsr, behaviour.dsr));
  }
}

void CScriptedModem::SetHost(std::function<std::string(const std::string&)> host) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_host = std::move(host);
}

std::vector<std::string> CScriptedModem::Commands() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_commands;
}
std::vector<std::string> CScriptedModem::Frames() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_frames;
}
int CScriptedModem::Dials() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_dials;
}
int CScriptedModem::Acks() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_acks;
}
int CScriptedModem::Naks() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_naks;
}
int CScriptedModem::HangUps() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_hangUps;
}
bool CScriptedModem::Online() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_online;
}
bool CScriptedModem::DtrOn() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_dtr;
}

void CScriptedModem::SendRaw(const std::string& bytes) { WriteLine(bytes); }

// Raising the carrier does not put the modem online; a CONNECT answer does that. A drop made here
// is not counted in HangUps().
void CScriptedModem::SetCarrier(bool on) {
  std::lock_guard<std::mutex> hold(m_lock);
  CarrierLocked(on);
  if (!on) m_online = false;
}

void CScriptedModem::WriteLine(const std::string& bytes) { WriteAll(m_master, bytes); }

void CScriptedModem::SendLinesLocked(const std::string& text) { WriteAll(m_lines, text); }

// The caller holds m_lock. Reports DCD on a real change, so dropping a carrier that is already
// down sends nothing.
void CScriptedModem::CarrierLocked(bool on) {
  if (m_carrier == on) return;
  m_carrier = on;
  SendLinesLocked(modemlines::FormatLine(modemlines::kDcd, on));
}

void CScriptedModem::Run() {
  char buffer[4096];
  while (!m_stop) {
    // The accept below can replace m_lines during this pass. The old descriptor is still open when
    // accept4 returns, so the new one has another number, and the comparison further down keeps
    // the old socket's poll result from being applied to it.
    const int polledLines = m_lines;
    pollfd fds[4] = {{m_wake[0], POLLIN, 0}, {m_master, POLLIN, 0}, {m_listener, POLLIN, 0}, {polledLines, POLLIN, 0}};
    if (::poll(fds, polledLines >= 0 ? 4 : 3, -1) < 0) continue;
    if (fds[0].revents) return;
    if (fds[1].revents & POLLIN) {
      const ssize_t n = ::read(m_master, buffer, sizeof buffer);
      if (n > 0) OnLineBytes(buffer, static_cast<size_t>(n));
    }
    if (fds[2].revents & POLLIN) {
      const int accepted = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
      std::lock_guard<std::mutex> hold(m_lock);
      // The newest connection takes over. It gets the state of all three lines at once, because
      // later reports are sent on changes.
      if (m_lines >= 0) ::close(m_lines);
      m_lines = accepted;
      m_linesPartial.clear();
      SendLinesLocked(modemlines::FormatLine(modemlines::kCts, m_behaviour.cts) +
                      modemlines::FormatLine(modemlines::kDsr, m_behaviour.dsr) +
                      modemlines::FormatLine(modemlines::kDcd, m_carrier));
    }
    if (polledLines >= 0 && polledLines == m_lines && (fds[3].revents & (POLLIN | POLLHUP | POLLERR))) {
      // MSG_DONTWAIT keeps the thread from blocking here; EAGAIN and EINTR leave the connection
      // open.
      const ssize_t n = ::recv(m_lines, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        OnLinesText(buffer, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        // The port closed: as DTR 0.
        std::lock_guard<std::mutex> hold(m_lock);
        ::close(m_lines);
        m_lines = -1;
        m_dtr = false;
        m_carrier = false;
        m_online = false;
        m_echo = true;
      }
    }
  }
}

// A line can arrive in pieces, so m_linesPartial carries the unfinished part over to the next
// call. Lines that do not parse or do not name DTR are ignored.
void CScriptedModem::OnLinesText(const char* data, size_t length) {
  std::lock_guard<std::mutex> hold(m_lock);
  for (size_t i = 0; i < length; ++i) {
    if (data[i] != '\n') {
      m_linesPartial += data[i];
      continue;
    }
    std::string name;
    bool on = false;
    if (modemlines::ParseLine(m_linesPartial, &name, &on) && name == modemlines::kDtr) {
      // Only a change from on to off counts, so a repeated DTR 0 is not a second hang-up.
      const bool dropped = m_dtr && !on;
      m_dtr = on;
      if (dropped && m_carrier) {
        // &D2: DTR loss hangs up and returns to command mode.
        ++m_hangUps;
        CarrierLocked(false);
        m_online = false;
        m_frameState = Frame::Idle;
        if (m_behaviour.okAfterDtrHangUp) WriteLine("\r\nOK\r\n");
      }
    }
    m_linesPartial.clear();
  }
}

// The mode is checked for each byte because it can change within one read: whatever follows the CR
// of a successful ATDT already belongs to the online side.
void CScriptedModem::OnLineBytes(const char* data, size_t length) {
  std::lock_guard<std::mutex> hold(m_lock);
  for (size_t i = 0; i < length; ++i) {
    const char byte = data[i];
    if (m_online) {
      OnOnlineByte(byte);
      continue;
    }
    // The echo comes before the command is carried out, so the command that holds E0 is itself
    // still echoed, with its CR.
    if (m_echo) WriteLine(std::string(1, byte));
    if (byte == '\r') {
      const std::string command = m_commandLine;
      m_commandLine.clear();
      if (!command.empty()) OnCommand(command);
    } else if (byte != '\n') {
      m_commandLine += byte;
    }
  }
}

// Runs with m_lock held. "+++ATH0" is recorded as "ATH0"; a line without "AT" gets ERROR and is
// not recorded.
void CScriptedModem::OnCommand(const std::string& line) {
  // Like a modem, anything before "AT" (a stray "+++" for one) is not part of the command.
  const size_t at = line.find("AT");
  if (at == std::string::npos) {
    WriteLine("\r\nERROR\r\n");
    return;
  }
  const std::string command = line.substr(at);
  m_commands.push_back(command);
  if (command.rfind("ATDT", 0) == 0) {
    ++m_dials;
    const std::string& answer = m_behaviour.dialAnswer;
    // A silent dial is still counted in Dials().
    if (answer.empty()) return;
    if (answer.rfind("CONNECT", 0) == 0) {
      CarrierLocked(true);  // reported before the CONNECT line
      m_online = true;
      m_frameState = Frame::Idle;
      WriteLine("\r\n" + answer + "\r\n" + (m_behaviour.enqWithConnect ? std::string(1, kEnq) : std::string()));
    } else {
      WriteLine("\r\n" + answer + "\r\n");
    }
    return;
  }
  if (command.find("E0") != std::string::npos) m_echo = false;
  if (command == "ATH0" || command == "ATH") {
    // Counted while the carrier is up, so a second ATH0 adds nothing.
    if (m_carrier) ++m_hangUps;
    CarrierLocked(false);
  }
  if (m_behaviour.answerCommands) WriteLine("\r\nOK\r\n");
}

void CScriptedModem::OnOnlineByte(char byte) {
  // "+++" with nothing else around it: back to command mode.
  if (byte == '+' && m_frameState == Frame::Idle) {
    // Three in a row are needed, as another byte clears the count; inside a frame a plus is
    // ordinary text. The carrier stays up after the escape, so a following ATH0 still counts as a
    // hang-up.
    m_plus += byte;
    if (m_plus == "+++") {
      m_plus.clear();
      m_online = false;
      WriteLine("\r\nOK\r\n");
    }
    return;
  }
  m_plus.clear();
  switch (m_frameState) {
    case Frame::Idle:
      if (byte == kStx) {
        m_frame.clear();
        m_frameState = Frame::Text;
      } else if (byte == kAck) {
        ++m_acks;
        WriteLine(std::string(1, kEnq));  // ready for the next message
      } else if (byte == kNak) {
        ++m_naks;
        // Repeats the stored reply without asking the host function again.
        SendReplyLocked();
      }
      break;
    case Frame::Text:
      if (byte == kEtx)
        m_frameState = Frame::Lrc;
      else
        m_frame += byte;
      break;
    // The byte after ETX is taken as the LRC whatever its value, even if it equals a control
    // character.
    case Frame::Lrc: {
      m_frameState = Frame::Idle;
      // The request's LRC runs over the text and ETX, the same rule as the reply's.
      OnFrame(m_frame, Lrc(m_frame) == byte);
      break;
    }
  }
}

// The order of the checks matters. A frame with a bad LRC is not recorded, but one refused through
// nakFrames is, so with nakFrames at 1 a request sent twice appears twice in Frames().
void CScriptedModem::OnFrame(const std::string& text, bool lrcGood) {
  if (!lrcGood) {
    WriteLine(std::string(1, kNak) + kEnq);
    return;
  }
  m_frames.push_back(text);
  if (m_behaviour.nakFrames > 0) {
    --m_behaviour.nakFrames;
    WriteLine(std::string(1, kNak) + kEnq);
    return;
  }
  if (m_behaviour.dropCarrierOnFrame) {
    CarrierLocked(false);
    m_online = false;
    return;
  }
  if (!m_behaviour.answerFrames) return;
  // The host function runs on the modem's thread with m_lock held, so it must not call methods
  // such as Commands() or SetCarrier(): the mutex is not recursive.
  m_lastReply = m_host(text);
  SendReplyLocked();
}

void CScriptedModem::SendReplyLocked() {
  char lrc = Lrc(m_lastReply);
  if (m_behaviour.badLrcReplies > 0) {
    --m_behaviour.badLrcReplies;
    // Flipping the lowest bit is enough to make the LRC wrong, 0x42 becoming 0x43. With
    // badLrcReplies at 1 the first reply is spoiled and the repeat after a NAK is right.
    lrc = static_cast<char>(lrc ^ 0x01);
  }
  WriteLine(std::string(1, kStx) + m_lastReply + kEtx + lrc);
}

bool WaitUntil(const std::function<bool()>& condition, int ms) {
  for (int i = 0; i < ms; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One last look after the final sleep; with ms at 0 it is the only one.
  return condition();
}

}  // namespace testsupport
