// The simulator's thread runs one poll loop over the pty master, the modem-lines listener and its
// one client, and a wake pipe; timers (the dial answer, the escape guard, the dial host's delays)
// are kept in a list and bound the poll's wait. Everything the loop and the control calls touch is
// guarded by one mutex; a condition variable tells WaitUntil about every change.
//
// The simulator keeps a slave descriptor of its own open in raw mode, so the slave keeps its
// settings and the master never reads end-of-file while the server has the device closed.
#include "tools/modemsim/ModemSimulator.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/ModemLinesProtocol.h"

namespace modemsim {

namespace {

using Clock = std::chrono::steady_clock;

// The event list keeps the latest lines only, so a long run does not grow without end.
constexpr size_t kKeptEvents = 10000;

// One row ties a dial answer to its control name and to the result the modem writes. The Ok in the
// Silence row is not sent: StartDial returns before it schedules an answer for Silence.
struct CAnswerName {
  CDialAnswer answer;
  const char* name;
  CResult result;
};
// Parsing, naming and DialAnswered all search this table. An answer without a row would be named
// "?", and DialAnswered would go back to command mode without writing a result.
constexpr CAnswerName kAnswerNames[] = {
    {CDialAnswer::Connect, "connect", CResult::Connect},
    {CDialAnswer::NoCarrier, "no-carrier", CResult::NoCarrier},
    {CDialAnswer::Error, "error", CResult::Error},
    {CDialAnswer::NoDialtone, "no-dialtone", CResult::NoDialtone},
    {CDialAnswer::Busy, "busy", CResult::Busy},
    {CDialAnswer::NoAnswer, "no-answer", CResult::NoAnswer},
    {CDialAnswer::LineInUse, "line-in-use", CResult::LineInUse},
    {CDialAnswer::Digital, "digital", CResult::Digital},
    {CDialAnswer::Silence, "silence", CResult::Ok},
};

// Control characters shown by name so an event line stays printable.
std::string Printable(const std::string& bytes) {
  // The index is the byte value, so the order must stay as it is: byte 0x06 picks entry 6, "ACK".
  static const char* const kNames[32] = {"NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS",  "HT",  "LF",
                                         "VT",  "FF",  "CR",  "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
                                         "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};
  std::string out;
  for (char c : bytes) {
    // Where char is signed, a byte such as 0x95 is negative. Without the cast it would pass the
    // test below 32 and index in front of the table.
    auto u = static_cast<unsigned char>(c);
    if (u < 32) {
      out += '<';
      out += kNames[u];
      out += '>';
    } else if (u >= 127) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "<%02X>", u);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

// Reads errno when called, so it belongs directly after the failed system call, before another one
// can overwrite the value.
std::string SystemText(const std::string& what) { return what + ": " + std::strerror(errno); }

// Takes the descriptor by reference and leaves -1 behind. Stop can therefore run more than once
// without closing a number that has since been given to something else.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Removes a leftover of kind `type` (S_IFLNK, S_IFSOCK) at path; false when something else is there.
bool ClearPath(const std::string& path, mode_t type, std::string* error) {
  struct stat info {};
  // lstat looks at the link itself; stat would follow it to the pty and report a device. A failed
  // lstat counts as a free path, and a real problem with the path then shows up when the link or
  // socket is created.
  if (::lstat(path.c_str(), &info) != 0) return true;
  if ((info.st_mode & S_IFMT) != type) {
    *error = path + " exists and is not a " + (type == S_IFLNK ? "symlink" : "socket") + "; it is left alone";
    return false;
  }
  if (::unlink(path.c_str()) != 0) {
    *error = SystemText("cannot remove " + path);
    return false;
  }
  return true;
}

}  // namespace

// The match is exact, case included. On an unknown name *answer keeps the value it had.
bool ParseDialAnswer(const std::string& name, CDialAnswer* answer) {
  for (const auto& entry : kAnswerNames) {
    if (name == entry.name) {
      *answer = entry.answer;
      return true;
    }
  }
  return false;
}

const char* DialAnswerName(CDialAnswer answer) {
  for (const auto& entry : kAnswerNames)
    if (entry.answer == answer) return entry.name;
  return "?";
}

// Control calls enter with m_mutex held, and the loop holds it except while it waits in poll. The
// event sink and the host function therefore run under the lock, and the mutex is not recursive:
// calling a public method of the simulator from either of them would deadlock.
class CModemSimulator::CImpl : public CDialHostIo {
public:
  // The dial host's constructor just stores the reference, so *this can be passed before the
  // object is complete. The timing is copied here; later changes go to the dial host directly and
  // leave m_settings.host as it was.
  CImpl(CModemSimSettings settings, HostFunction host)
      : m_settings(std::move(settings)), m_host(std::move(host)), m_dialHost(*this) {
    m_dialHost.SetTiming(m_settings.host);
    m_state.cts = m_settings.cts;
    m_state.dsr = m_settings.dsr;
  }
  ~CImpl() override { Stop(); }

  bool Start(std::string* error);
  void Stop();

  // Control, each under the lock.
  template <typename Fn>
  void Control(Fn fn) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // AfterChange sends at once what fn queued and tells the waiters. Wake is needed because the
    // loop may be asleep in poll with a timeout and an event set computed before the change.
    fn();
    AfterChange();
    Wake();
  }

  void DropCarrierLocked(const char* reason) {
    // EndCall also returns true for a dial still in progress, so that case gets NO CARRIER too.
    // With neither a call nor a dial, nothing is written.
    if (!EndCall(reason)) return;
    Result(CResult::NoCarrier);
  }
  void SetStatusLine(bool CModemSimState::*line, bool on) {
    m_state.*line = on;
    SyncLines();
  }

  // CDialHostIo, called from inside the loop with the lock held.
  void SendToTerminal(const std::string& bytes) override { m_toTerminal += bytes; }
  void After(int ms, std::function<void()> fn) override {
    // The generation ties fn to this call. If a reply is scheduled in generation 4 and a hang-up
    // makes it 5, the timer still fires but does nothing, even when a new call is up by then.
    uint64_t generation = m_callGeneration;
    AddTimer(ms, [this, generation, fn = std::move(fn)] {
      if (generation == m_callGeneration && m_state.carrier) fn();
    });
  }
  void LoseCarrier() override { DropCarrierLocked("carrier lost (fault)"); }
  void Note(const std::string& event) override {
    // At 10000 entries the oldest 1000 go in one step, so the trimming is not repeated for each
    // new event. Positions in the list that a caller remembered shift when this happens.
    if (m_state.events.size() >= kKeptEvents)
      m_state.events.erase(m_state.events.begin(), m_state.events.begin() + 1000);
    m_state.events.push_back(event);
    if (m_sink) m_sink(event);
  }
  std::string AskHost(const std::string& message) override {
    m_state.hostMessages.push_back(message);
    Note("host message: " + Printable(message));
    // The host function runs with the lock held, so the loop and control calls wait until it
    // returns. Without a host function the reply is empty, which counts as no answer.
    std::string reply = m_host ? m_host(message) : std::string();
    m_state.hostReplies.push_back(reply);
    Note("host reply: " + Printable(reply));
    return reply;
  }

  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  CModemSimSettings m_settings;
  std::deque<CDialAnswer> m_dialAnswers;  // one-shot answers before the standing one
  HostFunction m_host;
  CModemConfig m_config;
  CDialHost m_dialHost;
  CModemSimState m_state;
  std::function<void(const std::string&)> m_sink;
  std::string m_slavePath;

private:
  // The sequence number breaks ties, so two timers due at the same instant run in the order they
  // were added.
  struct CTimer {
    Clock::time_point when;
    uint64_t sequence;
    std::function<void()> fn;
  };

  void Loop();
  // A negative delay counts as 0. Adding a timer does not wake the loop: timers added on the
  // loop's thread are seen before its next poll, and control calls wake it through Control.
  void AddTimer(int ms, std::function<void()> fn) {
    m_timers.push_back({Clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms), ++m_timerSequence, std::move(fn)});
  }
  void RunDueTimers();
  int PollTimeout() const;
  void Wake() {
    char byte = 1;
    // The pipe is non-blocking, so a full pipe just fails the write. That loses nothing, because
    // the bytes already in it make poll return.
    if (m_wake[1] >= 0) (void)!::write(m_wake[1], &byte, 1);
  }
  void AfterChange() {
    m_state.pendingFaults = m_dialHost.PendingFaults();
    FlushTerminal();
    m_changed.notify_all();
  }

  void ReadTerminal();
  void FlushTerminal();
  void TerminalByte(char c, Clock::time_point now);
  void CommandByte(char c);
  void OnlineByte(char c, Clock::time_point now);
  void RunLine(const std::string& line);
  void StartDial(const std::string& dialString);
  void DialAnswered(CDialAnswer answer);
  bool EndCall(const char* reason);
  void Escape();
  // Result words only join the output queue; AfterChange writes them. They share the queue with
  // the dial host's bytes, so the order of the calls is the order on the wire.
  void Result(CResult result) { m_toTerminal += FormatResult(m_config, result, m_settings.connectSpeed); }
  // S12 counts fiftieths of a second, hence the factor 20: the default 50 gives 1000 ms. A setting
  // of 0 or more takes precedence over the register.
  int GuardTimeMs() const { return m_settings.guardTimeMs >= 0 ? m_settings.guardTimeMs : m_config.registers[12] * 20; }

  void AcceptLinesClient();
  void ReadLinesClient();
  void LinesClientGone(const char* why);
  void SendLine(std::string_view name, bool on);
  void SyncLines();
  void OnDtr(bool on);

  int m_master = -1;
  int m_slave = -1;
  int m_listener = -1;
  int m_client = -1;
  int m_wake[2] = {-1, -1};
  // Set once this object has created the link or the socket, so Stop does not unlink a path it
  // found occupied by something else.
  bool m_linkMade = false;
  bool m_socketMade = false;
  bool m_stopping = false;
  std::thread m_thread;

  std::vector<CTimer> m_timers;
  uint64_t m_timerSequence = 0;
  uint64_t m_callGeneration = 0;  // a call's timers are dropped once it has ended
  std::string m_toTerminal;
  std::string m_line;
  std::string m_clientInput;
  // The status lines as last reported (to the events and the lines client).
  bool m_sentCts = false, m_sentDsr = false, m_sentDcd = false;
  // Escape detection.
  Clock::time_point m_lastTerminalByte;
  Clock::time_point m_lastPlus;
  // Escape characters held back from the host so far, 0 to 3. They are either dropped by Escape or
  // handed on as data by OnlineByte.
  int m_plusCount = 0;
  // Raised whenever a pending escape timer must lose its effect; the timer compares it with the
  // value it captured.
  uint64_t m_escapeToken = 0;
};

// A step that fails returns with the earlier descriptors still open; Stop, which the destructor
// also calls, closes them and removes the link and socket made so far. The thread starts last, so
// the loop finds every descriptor in place.
bool CModemSimulator::CImpl::Start(std::string* error) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_thread.joinable()) {
    *error = "already started";
    return false;
  }
  m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m_master < 0) {
    *error = SystemText("posix_openpt");
    return false;
  }
  char name[256];
  if (::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0 || ::ptsname_r(m_master, name, sizeof name) != 0) {
    *error = SystemText("pty setup");
    return false;
  }
  m_slavePath = name;
  m_slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios raw{};
  if (m_slave < 0 || ::tcgetattr(m_slave, &raw) != 0) {
    *error = SystemText("open " + m_slavePath);
    return false;
  }
  ::cfmakeraw(&raw);
  // Without raw mode the terminal layer would echo the modem's output back, translate CR and LF,
  // and hold input until a line is complete. The master must not block, because the loop reads and
  // writes it under the lock and would stall every control call.
  if (::tcsetattr(m_slave, TCSANOW, &raw) != 0 || !SetNonBlocking(m_master)) {
    *error = SystemText("pty settings");
    return false;
  }
  if (!m_settings.linkPath.empty()) {
    if (!ClearPath(m_settings.linkPath, S_IFLNK, error)) return false;
    if (::symlink(m_slavePath.c_str(), m_settings.linkPath.c_str()) != 0) {
      *error = SystemText("symlink " + m_settings.linkPath);
      return false;
    }
    m_linkMade = true;
  }
  if (!m_settings.linesSocketPath.empty()) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The >= leaves room for the terminating zero. The copy below leaves the terminator out and
    // relies on address having been zeroed.
    if (m_settings.linesSocketPath.size() >= sizeof address.sun_path) {
      *error = "lines socket path too long: " + m_settings.linesSocketPath;
      return false;
    }
    if (!ClearPath(m_settings.linesSocketPath, S_IFSOCK, error)) return false;
    std::memcpy(address.sun_path, m_settings.linesSocketPath.c_str(), m_settings.linesSocketPath.size());
    m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      *error = SystemText("bind " + m_settings.linesSocketPath);
      return false;
    }
    // bind creates the socket file, so the flag is set from here on and Stop removes the file even
    // when listen fails.
    m_socketMade = true;
    if (::listen(m_listener, 4) != 0) {
      *error = SystemText("listen " + m_settings.linesSocketPath);
      return false;
    }
  }
  if (::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    *error = SystemText("pipe");
    return false;
  }
  // Starting from the present levels makes SyncLines report only later changes. No call is up yet,
  // so DCD is on just under &C0.
  m_sentCts = m_state.cts;
  m_sentDsr = m_state.dsr;
  m_sentDcd = m_config.carrierMode == 0;
  try {
    m_thread = std::thread([this] { Loop(); });
  } catch (...) {
    *error = "cannot start the simulator's thread";
    return false;
  }
  return true;
}

void CModemSimulator::CImpl::Stop() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopping = true;
    // The loop needs the lock to come back from poll and see the flag, so the lock is released
    // before the join. The descriptors are closed only after the join: otherwise poll could be
    // waiting on a number already reused elsewhere.
    Wake();
  }
  if (m_thread.joinable()) m_thread.join();
  std::lock_guard<std::mutex> lock(m_mutex);
  CloseFd(m_client);
  CloseFd(m_listener);
  CloseFd(m_slave);
  CloseFd(m_master);
  CloseFd(m_wake[0]);
  CloseFd(m_wake[1]);
  if (m_linkMade) ::unlink(m_settings.linkPath.c_str());
  if (m_socketMade) ::unlink(m_settings.linesSocketPath.c_str());
  m_linkMade = m_socketMade = false;
}

void CModemSimulator::CImpl::Loop() {
  std::unique_lock<std::mutex> lock(m_mutex);
  while (!m_stopping) {
    pollfd fds[4];
    nfds_t count = 0;
    fds[count++] = {m_wake[0], POLLIN, 0};
    // POLLOUT is requested only while output is waiting. A pty with room is writable nearly all
    // the time, so asking for it permanently would turn the loop into a busy one.
    fds[count++] = {m_master, static_cast<short>(POLLIN | (m_toTerminal.empty() ? 0 : POLLOUT)), 0};
    if (m_listener >= 0) fds[count++] = {m_listener, POLLIN, 0};
    if (m_client >= 0) fds[count++] = {m_client, POLLIN, 0};
    int timeout = PollTimeout();
    // A control call can close the client while the lock is released, and accepting a new client
    // replaces it earlier in the same pass. Comparing this copy with m_client skips events that
    // belong to the old connection.
    int listener = m_listener, client = m_client;
    lock.unlock();
    int ready = ::poll(fds, count, timeout);
    lock.lock();
    if (m_stopping) break;
    if (ready < 0 && errno != EINTR) {
      Note(SystemText("poll"));
      break;
    }
    // After a timeout or an interrupted poll there are no events to look at, but the timers below
    // still get their turn.
    for (nfds_t i = 0; ready > 0 && i < count; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == m_wake[0]) {
        char drain[64];
        while (::read(m_wake[0], drain, sizeof drain) > 0) {
        }
      } else if (fds[i].fd == m_master) {
        // POLLOUT needs no branch of its own: AfterChange at the end of the pass flushes the
        // queue.
        if (fds[i].revents & POLLIN) ReadTerminal();
      } else if (fds[i].fd == listener) {
        AcceptLinesClient();
      } else if (fds[i].fd == client && client == m_client) {
        ReadLinesClient();
      }
    }
    // Timers run after the input, so a byte that arrives just as the escape guard expires still
    // cancels the escape.
    RunDueTimers();
    AfterChange();
  }
  // The call ends with the simulator (the far end sees the line go).
  EndCall("simulator stopping");
  // EndCall came after the last AfterChange, so without this a waiter would not look at the ended
  // call before its timeout.
  m_changed.notify_all();
}

int CModemSimulator::CImpl::PollTimeout() const {
  if (m_timers.empty()) return -1;
  auto next = m_timers.front().when;
  for (const auto& timer : m_timers)
    if (timer.when < next) next = timer.when;
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
  // The cast cuts off fractions, so 1 is added: with 2.7 ms left, wait is 2 and poll gets 3,
  // returning after the timer is due rather than just before it.
  return wait <= 0 ? 0 : static_cast<int>(wait) + 1;
}

// Each round searches again for the earliest due timer, because the function just run may have
// added some. A timer added with delay 0 runs in this same pass.
void CModemSimulator::CImpl::RunDueTimers() {
  for (;;) {
    auto now = Clock::now();
    auto due = m_timers.end();
    for (auto it = m_timers.begin(); it != m_timers.end(); ++it)
      if (it->when <= now &&
          (due == m_timers.end() || it->when < due->when || (it->when == due->when && it->sequence < due->sequence)))
        due = it;
    if (due == m_timers.end()) return;
    // The function is moved out and its entry erased before the call, since fn may add timers and
    // so move the list's storage.
    auto fn = std::move(due->fn);
    m_timers.erase(due);
    fn();
  }
}

void CModemSimulator::CImpl::ReadTerminal() {
  char buffer[4096];
  ssize_t got = ::read(m_master, buffer, sizeof buffer);
  if (got <= 0) return;
  // All bytes of one read share one time. A "+++" read in one piece has gaps of 0 ms, and a plus
  // read together with data before it fails a guard time above 0.
  auto now = Clock::now();
  for (ssize_t i = 0; i < got; ++i) TerminalByte(buffer[i], now);
}

// A partial write removes just the part that was sent; the rest keeps its place at the front. Both
// the loop and the control calls get here through AfterChange, with the lock held.
void CModemSimulator::CImpl::FlushTerminal() {
  while (!m_toTerminal.empty() && m_master >= 0) {
    ssize_t sent = ::write(m_master, m_toTerminal.data(), m_toTerminal.size());
    if (sent <= 0) return;  // the pty is full: the loop waits for room
    m_toTerminal.erase(0, static_cast<size_t>(sent));
  }
}

// The mode is looked at for each byte, so one read can span several modes. A line feed sent after
// the CR of a dial command already meets Dialling and abandons the call.
void CModemSimulator::CImpl::TerminalByte(char c, Clock::time_point now) {
  switch (m_state.mode) {
    case CModemMode::Dialling:
      // A key pressed while dialling abandons the call.
      Note("dial abandoned by the terminal");
      // Makes the pending dial answer void. The byte itself is consumed and does not start a new
      // command.
      ++m_callGeneration;
      m_state.mode = CModemMode::Command;
      Result(CResult::NoCarrier);
      return;
    case CModemMode::Online:
      OnlineByte(c, now);
      return;
    case CModemMode::Command:
    case CModemMode::OnlineCommand:
      CommandByte(c);
      return;
  }
}

void CModemSimulator::CImpl::CommandByte(char c) {
  bool silent = m_settings.commandAnswers == CCommandAnswers::Silent;
  // The echo is queued before the line runs, so the echoed CR comes out ahead of the result.
  if (m_config.echo && !silent) m_toTerminal += c;
  // Registers hold 0 to 255 while char may be signed; without the cast a value such as 200 would
  // not match its byte. Beyond 256 characters the extra ones are dropped, but the line end still
  // runs what was kept.
  if (c == static_cast<char>(m_config.registers[3])) {
    std::string line;
    // Empties m_line before the command runs, so the next line starts fresh whatever the command
    // does.
    line.swap(m_line);
    RunLine(line);
  } else if (c == static_cast<char>(m_config.registers[5])) {
    if (!m_line.empty()) m_line.pop_back();
  } else if (c != static_cast<char>(m_config.registers[4]) && m_line.size() < 256) {
    m_line += c;
  }
}

void CModemSimulator::CImpl::RunLine(const std::string& line) {
  size_t start = CommandStart(line);
  if (start == std::string::npos) return;
  // Anything before the "AT" is cut off, so "+++ATH" is recorded as "ATH". The record is made in
  // the Silent and Error modes as well, where the command does not touch the settings.
  std::string command = line.substr(start);
  m_state.commands.push_back(command);
  Note("command: " + Printable(command));
  if (m_settings.commandAnswers == CCommandAnswers::Silent) return;
  if (m_settings.commandAnswers == CCommandAnswers::Error) {
    Result(CResult::Error);
    return;
  }
  int carrierMode = m_config.carrierMode;
  CCommandOutcome outcome = RunCommandLine(m_config, command);
  // &C, &F and Z can change what DCD shows without any change in the call. The old value is
  // compared because even a line that ends in ERROR may have changed the mode first.
  if (m_config.carrierMode != carrierMode) SyncLines();
  m_toTerminal += outcome.information;
  switch (outcome.action) {
    case CCommandAction::Dial:
      // Reached from command mode with the call kept: a second dial is refused and the existing
      // call stays up.
      if (m_state.carrier) {
        Result(CResult::Error);
      } else {
        StartDial(outcome.dialString);
      }
      return;
    case CCommandAction::HangUp:
      // The return value is ignored because hanging up without a call is answered OK as well.
      EndCall("ATH0");
      Result(CResult::Ok);
      return;
    case CCommandAction::Online:
      if (!m_state.carrier) {
        Result(CResult::NoCarrier);
        return;
      }
      m_state.mode = CModemMode::Online;
      m_plusCount = 0;
      // The guard time starts afresh on return, so an escape needs a full silence from this
      // moment.
      m_lastTerminalByte = Clock::now();
      Note("back on line");
      Result(CResult::Connect);
      return;
    case CCommandAction::None:
      if (outcome.answered) Result(outcome.result);
      return;
  }
}

void CModemSimulator::CImpl::StartDial(const std::string& dialString) {
  m_state.dialled.push_back(dialString);
  CDialAnswer answer = m_settings.dialAnswer;
  // Queued answers are used up first, one per dial, Silence included; after that the standing
  // answer applies.
  if (!m_dialAnswers.empty()) {
    answer = m_dialAnswers.front();
    m_dialAnswers.pop_front();
  }
  Note("dial " + dialString + " (" + DialAnswerName(answer) + ")");
  if (answer == CDialAnswer::Silence) return;  // stays in command mode and never answers
  m_state.mode = CModemMode::Dialling;
  // The mode alone is not enough. With a 2000 ms delay, a dial abandoned at 500 ms and repeated at
  // 1000 ms is Dialling again when the first timer fires at 2000; the changed generation stops it,
  // and the second dial is answered at 3000.
  uint64_t generation = m_callGeneration;
  AddTimer(m_settings.connectDelayMs, [this, generation, answer] {
    if (generation == m_callGeneration && m_state.mode == CModemMode::Dialling) DialAnswered(answer);
  });
}

void CModemSimulator::CImpl::DialAnswered(CDialAnswer answer) {
  if (answer != CDialAnswer::Connect) {
    m_state.mode = CModemMode::Command;
    for (const auto& entry : kAnswerNames) {
      if (entry.answer != answer) continue;
      Note(std::string("dial answer: ") + ResultWord(entry.result));
      Result(entry.result);
    }
    return;
  }
  // Must be set before SyncLines, which derives DCD from it.
  m_state.carrier = true;
  m_state.mode = CModemMode::Online;
  ++m_state.calls;
  m_plusCount = 0;
  m_lastTerminalByte = Clock::now();
  SyncLines();  // DCD goes out before CONNECT
  Result(CResult::Connect);
  Note("connected");
  // Comes last so that whatever the host sends is queued behind CONNECT.
  m_dialHost.BeginCall();
}

// Ends a call or a dial in progress and returns false when there is neither. It writes no result
// word: each caller chooses between OK, NO CARRIER and nothing. Raising the generation voids the
// timers of the old call, and a half-typed command is discarded.
bool CModemSimulator::CImpl::EndCall(const char* reason) {
  bool dialling = m_state.mode == CModemMode::Dialling;
  if (!m_state.carrier && !dialling) return false;
  ++m_callGeneration;
  bool wasUp = m_state.carrier;
  m_state.carrier = false;
  m_state.mode = CModemMode::Command;
  m_plusCount = 0;
  m_line.clear();
  if (wasUp) ++m_state.hangUps;
  SyncLines();
  Note(std::string(wasUp ? "hang-up: " : "dial abandoned: ") + reason);
  return true;
}

// Holds back a possible escape: silence for the guard time, then three escape characters with gaps
// of at most that time, then silence again. With a guard of 1000 ms and data last seen at 0,
// pluses at 1200, 1300 and 1400 are held and Escape runs at 2400. A plus at 500 is plain data, and
// a fourth plus sends all four to the host. An S2 value above 127 turns detection off.
void CModemSimulator::CImpl::OnlineByte(char c, Clock::time_point now) {
  int guard = GuardTimeMs();
  int escape = m_config.registers[2];
  auto since = [now](Clock::time_point then) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - then).count();
  };
  if (escape < 128 && c == static_cast<char>(escape) && m_plusCount < 3 &&
      (m_plusCount == 0 ? since(m_lastTerminalByte) >= guard : since(m_lastPlus) <= guard)) {
    ++m_plusCount;
    m_lastPlus = m_lastTerminalByte = now;
    if (m_plusCount == 3) {
      uint64_t token = ++m_escapeToken;
      AddTimer(guard, [this, token] {
        if (token == m_escapeToken && m_plusCount == 3 && m_state.mode == CModemMode::Online) Escape();
      });
    }
    return;
  }
  m_lastTerminalByte = now;
  if (m_plusCount > 0) {
    // Not an escape after all: the held characters were data.
    std::string held(static_cast<size_t>(m_plusCount), static_cast<char>(escape));
    m_plusCount = 0;
    // Cancels the escape timer, which may already be running if three characters were held.
    ++m_escapeToken;
    for (char h : held)
      if (m_state.mode == CModemMode::Online) m_dialHost.Receive(h);
  }
  // The mode is checked again for each byte because handing one to the dial host can end the call
  // through LoseCarrier.
  if (m_state.mode == CModemMode::Online) m_dialHost.Receive(c);
}

// Carrier and generation stay as they are, so the dial host's timers keep running and can still
// write to the terminal in command mode.
void CModemSimulator::CImpl::Escape() {
  m_plusCount = 0;
  m_line.clear();
  m_state.mode = CModemMode::OnlineCommand;
  Note("escape: command mode, call kept");
  Result(CResult::Ok);
}

void CModemSimulator::CImpl::AcceptLinesClient() {
  int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (client < 0) return;
  if (m_client >= 0) {
    Note("lines: a new terminal connection replaces the old one");
    // Closed directly rather than through LinesClientGone, so DTR keeps its last level and the
    // replacement does not hang up the call.
    CloseFd(m_client);
  }
  m_client = client;
  m_clientInput.clear();
  ++m_state.linesClients;
  m_state.linesConnected = true;
  Note("lines: terminal connected");
  // A new client gets all three levels, since SyncLines would tell it about changes only. If one
  // send fails the client is dropped, and the remaining calls do nothing.
  SendLine(modemlines::kCts, m_sentCts);
  SendLine(modemlines::kDsr, m_sentDsr);
  SendLine(modemlines::kDcd, m_sentDcd);
}

void CModemSimulator::CImpl::ReadLinesClient() {
  char buffer[256];
  ssize_t got = ::recv(m_client, buffer, sizeof buffer, 0);
  if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    LinesClientGone("terminal disconnected");
    return;
  }
  if (got < 0) return;
  m_clientInput.append(buffer, static_cast<size_t>(got));
  size_t end;
  while ((end = m_clientInput.find(modemlines::kLineEnd)) != std::string::npos) {
    std::string line = m_clientInput.substr(0, end);
    // The line is copied and removed before it is acted on, because OnDtr can lead to a failed
    // send that clears m_clientInput. An incomplete line stays for the next read.
    m_clientInput.erase(0, end + 1);
    std::string name;
    bool on = false;
    if (!modemlines::ParseLine(line, &name, &on)) continue;
    if (name == modemlines::kDtr) {
      OnDtr(on);
    } else if (name == modemlines::kRts) {
      Note(std::string("lines: RTS ") + (on ? "1" : "0"));
    }
  }
  if (m_clientInput.size() > modemlines::kMaxLineLength) m_clientInput.clear();  // no line is that long
}

void CModemSimulator::CImpl::LinesClientGone(const char* why) {
  // Closing first matters: OnDtr below may reach SendLine through SyncLines, which then finds no
  // client instead of failing and coming back here.
  CloseFd(m_client);
  m_clientInput.clear();
  m_state.linesConnected = false;
  Note(std::string("lines: ") + why);
  OnDtr(false);  // a closed port has dropped DTR
}

void CModemSimulator::CImpl::SendLine(std::string_view name, bool on) {
  if (m_client < 0) return;
  std::string line = modemlines::FormatLine(name, on);
  // A short send counts as a failure, as the client would be left with half a line. MSG_NOSIGNAL
  // turns a closed peer into an error instead of a SIGPIPE that could end the process.
  if (::send(m_client, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
    LinesClientGone("terminal connection failed");
}

void CModemSimulator::CImpl::SyncLines() {
  bool dcd = m_config.carrierMode == 0 || m_state.carrier;
  struct {
    std::string_view name;
    bool now;
    bool* sent;
  } lines[] = {{modemlines::kCts, m_state.cts, &m_sentCts},
               {modemlines::kDsr, m_state.dsr, &m_sentDsr},
               {modemlines::kDcd, dcd, &m_sentDcd}};
  for (auto& line : lines) {
    // The new level is stored before it is sent, because a failed send can hang up the call and
    // enter SyncLines again, which would otherwise report the same change twice.
    if (line.now == *line.sent) continue;
    *line.sent = line.now;
    Note("lines: " + std::string(line.name) + (line.now ? " 1" : " 0"));
    SendLine(line.name, line.now);
  }
}

void CModemSimulator::CImpl::OnDtr(bool on) {
  // Only a change counts, so a repeated "off" does not hang up twice.
  if (on == m_state.dtr) return;
  m_state.dtr = on;
  Note(std::string("lines: DTR ") + (on ? "1" : "0"));
  if (on) return;
  switch (m_config.dtrMode) {
    case 0:
      return;
    case 1:
      if (m_state.mode == CModemMode::Online) {
        m_state.mode = CModemMode::OnlineCommand;
        Result(CResult::Ok);
      }
      return;
    // Covers &D2 and &D3. The reset follows the hang-up and may turn &C0 back into &C1, which is
    // why the lines are synchronised once more. The optional OK is written even when no call was
    // up.
    default:
      EndCall("DTR dropped");
      if (m_config.dtrMode == 3) m_config = CModemConfig();
      SyncLines();
      if (m_settings.answerDtrHangUp) Result(CResult::Ok);
      return;
  }
}

CModemSimulator::CModemSimulator(CModemSimSettings settings, HostFunction host)
    : m_impl(std::make_unique<CImpl>(std::move(settings), std::move(host))) {}

CModemSimulator::~CModemSimulator() { m_impl->Stop(); }

bool CModemSimulator::Start(std::string* error) {
  std::string ignored;
  // The implementation writes to *error without checking it, so a null pointer is replaced here.
  return m_impl->Start(error ? error : &ignored);
}

void CModemSimulator::Stop() { m_impl->Stop(); }

std::string CModemSimulator::SlavePath() const {
  std::lock_guard<std::mutex> lock(m_impl->m_mutex);
  return m_impl->m_slavePath;
}

void CModemSimulator::SetEventSink(std::function<void(const std::string&)> sink) {
  m_impl->Control([&] { m_impl->m_sink = std::move(sink); });
}

void CModemSimulator::SetDialAnswer(CDialAnswer answer) {
  // Replaces the standing answer. A dial already in progress keeps the one it captured when it
  // started.
  m_impl->Control([&] { m_impl->m_settings.dialAnswer = answer; });
}

void CModemSimulator::QueueDialAnswer(CDialAnswer answer) {
  m_impl->Control([&] { m_impl->m_dialAnswers.push_back(answer); });
}

void CModemSimulator::SetConnectDelay(int ms) {
  m_impl->Control([&] { m_impl->m_settings.connectDelayMs = ms; });
}

void CModemSimulator::SetGuardTime(int ms) {
  // A negative value hands the guard time back to register S12.
  m_impl->Control([&] { m_impl->m_settings.guardTimeMs = ms; });
}

void CModemSimulator::SetCommandAnswers(CCommandAnswers answers) {
  m_impl->Control([&] { m_impl->m_settings.commandAnswers = answers; });
}

void CModemSimulator::SetAnswerDtrHangUp(bool answer) {
  m_impl->Control([&] { m_impl->m_settings.answerDtrHangUp = answer; });
}

void CModemSimulator::SetHostTiming(const CDialHostTiming& timing) {
  m_impl->Control([&] { m_impl->m_dialHost.SetTiming(timing); });
}

void CModemSimulator::QueueFault(CExchangeFault fault) {
  m_impl->Control([&] { m_impl->m_dialHost.QueueFault(fault); });
}

void CModemSimulator::ClearFaults() {
  m_impl->Control([&] { m_impl->m_dialHost.ClearFaults(); });
}

void CModemSimulator::SetCts(bool on) {
  m_impl->Control([&] { m_impl->SetStatusLine(&CModemSimState::cts, on); });
}

void CModemSimulator::SetDsr(bool on) {
  m_impl->Control([&] { m_impl->SetStatusLine(&CModemSimState::dsr, on); });
}

void CModemSimulator::DropCarrier() {
  m_impl->Control([&] { m_impl->DropCarrierLocked("carrier lost (on request)"); });
}

CModemSimState CModemSimulator::State() const {
  std::lock_guard<std::mutex> lock(m_impl->m_mutex);
  // Returns a copy made under the lock, with the event list of up to 10000 lines included, so
  // WaitUntil is the cheaper way to wait for something.
  return m_impl->m_state;
}

bool CModemSimulator::WaitUntil(const std::function<bool(const CModemSimState&)>& condition, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(m_impl->m_mutex);
  // The condition is tested at once and again after each change, with the lock held, so it must
  // use just the state it is given and not call the simulator. At the timeout the result is that
  // of one last test.
  return m_impl->m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                    [&] { return condition(m_impl->m_state); });
}

}  // namespace modemsim
