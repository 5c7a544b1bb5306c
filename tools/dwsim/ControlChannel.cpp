/*
 * Turns command lines from local TCP clients into calls on the simulator and its host emulator,
 * and sends an answer for each. The accept thread gives every connection a thread of its own,
 * which cuts the stream at LF and passes each line to Execute; m_stop wakes both sorts of thread.
 * Connections share one simulator, so commands from two clients take effect in the order their
 * threads reach it. A fault command is parsed completely before it is applied, so a bad one
 * changes nothing.
 */
#include "tools/dwsim/ControlChannel.h"

#include <cstdio>
#include <cstdlib>

#include "platform/Socket.h"

namespace dwsim {

using namespace platform;

namespace {

// The whole text must be a number: "12x" stops at 'x' and fails. A number too large for long long
// comes back clamped to the limit, as strtoll does it.
bool ToInt(const std::string& text, long long* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  *value = std::strtoll(text.c_str(), &end, 10);
  return end && *end == '\0';
}

// Out-of-range text such as "3000000000" fails and leaves *value as it was; the check also catches
// strtoll's clamped results.
bool ToInt(const std::string& text, int* value) {
  long long wide = 0;
  if (!ToInt(text, &wide) || wide < -2147483647LL || wide > 2147483647LL) return false;
  *value = static_cast<int>(wide);
  return true;
}

// A host message with its field separators shown as "<FS>".
std::string Printable(const std::string& message) {
  // Control bytes become '?' because a raw LF would split a listing line in two and break the
  // announced count. The cast keeps bytes from 0x80 up from looking negative, and so like control
  // bytes, where char is signed.
  std::string text;
  for (char c : message) {
    if (c == '\x1c')
      text += "<FS>";
    else if (static_cast<unsigned char>(c) < 0x20)
      text += '?';
    else
      text += c;
  }
  return text;
}

// The count tells the client how many lines to read: two lines give "OK 2" and then both, none
// gives "OK 0". A line must not contain an LF itself.
std::string Listing(const std::vector<std::string>& lines) {
  std::string text = "OK " + std::to_string(lines.size()) + "\n";
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

}  // namespace

// Runs of blanks give no empty words, and CR counts as a blank so that clients ending lines in CR
// LF work too.
std::vector<std::string> SplitWords(const std::string& line) {
  std::vector<std::string> words;
  std::string current;
  for (char c : line) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (!current.empty()) words.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) words.push_back(current);
  return words;
}

// The result is reset first; on false it may be partly filled and must not be applied. The words
// "all return 5 once host=1" give three kinds, a ReturnCode fault with code 5, once set and host
// 1.
bool ParseFaultCommand(const std::vector<std::string>& words, CFaultCommand* command, std::string* error) {
  *command = CFaultCommand{};
  if (words.size() < 2) {
    *error = "fault needs a kind and a type";
    return false;
  }
  const std::string& kind = words[0];
  if (kind == "transaction")
    command->kinds = {EKind::Transaction};
  else if (kind == "ping")
    command->kinds = {EKind::Ping};
  else if (kind == "discovery")
    command->kinds = {EKind::Discovery};
  else if (kind == "all")
    command->kinds = {EKind::Discovery, EKind::Ping, EKind::Transaction};
  else {
    *error = "unknown kind " + kind;
    return false;
  }
  // Index of the first word not yet used: the type takes its argument from here, and the option
  // loop goes on with the rest.
  size_t next = 2;
  const std::string& type = words[1];
  CFault& fault = command->fault;
  auto argument = [&](const char* what) -> const std::string* {
    if (next >= words.size()) {
      *error = type + " needs " + what;
      return nullptr;
    }
    return &words[next++];
  };
  // "delay" and "hold" are not in ParseFaultName's table, so they are matched before it. They
  // leave the fault type at its default and change just when the answer goes out.
  if (type == "delay") {
    const std::string* ms = argument("milliseconds");
    if (!ms || !ToInt(*ms, &fault.delayMs)) return *error = "delay needs milliseconds", false;
  } else if (type == "hold") {
    fault.hold = true;
  } else if (!ParseFaultName(type, &fault.type)) {
    *error = "unknown fault " + type;
    return false;
  } else if (fault.type == EFault::DwStatus) {
    // The text is a single word, as the line was already split at blanks.
    const std::string* text = argument("a StatusCode text");
    if (!text) return false;
    fault.text = *text;
  } else if (fault.type == EFault::ReturnCode || fault.type == EFault::HttpStatus) {
    const std::string* code = argument("a number");
    if (!code || !ToInt(*code, &fault.code)) return *error = type + " needs a number", false;
  } else if (fault.type == EFault::CloseLater && next < words.size() && ToInt(words[next], &fault.closeDelayMs)) {
    // The delay is optional: "closelater 500 once" uses up 500 here, while in "closelater once"
    // the word is left for the option loop.
    ++next;
  }
  for (; next < words.size(); ++next) {
    const std::string& option = words[next];
    // An option with a bad number, such as "host=x", matches no branch and ends as an unknown
    // option. When an option is repeated, the last one counts.
    int value = 0;
    if (option == "once")
      command->once = true;
    else if (option == "hold")
      fault.hold = true;
    else if (option == "nohost")
      fault.reachHost = false;
    else if (option.rfind("host=", 0) == 0 && ToInt(option.substr(5), &value))
      command->host = value;
    else if (option.rfind("delay=", 0) == 0 && ToInt(option.substr(6), &value))
      fault.delayMs = value;
    else if (option.rfind("close=", 0) == 0 && ToInt(option.substr(6), &value))
      fault.closeDelayMs = value;
    else {
      *error = "unknown option " + option;
      return false;
    }
  }
  return true;
}

// "once" queues an entry per kind, so "all" with "once" can affect three requests, one of each
// kind. Without it the fault stands until it is replaced or cleared.
void ApplyFaultCommand(CDatawireSim& sim, const CFaultCommand& command) {
  for (EKind kind : command.kinds) {
    if (command.once)
      sim.QueueFault(kind, command.fault, command.host);
    else
      sim.SetFault(kind, command.fault, command.host);
  }
}

CControlChannel::CControlChannel(CDatawireSim& sim, std::function<void()> onQuit)
    : m_sim(sim), m_onQuit(std::move(onQuit)) {}

// The threads use this object, so they have to end before its members go.
CControlChannel::~CControlChannel() { Stop(); }

bool CControlChannel::Start(uint16_t port, std::string* error) {
  m_listener.Reset(CreateTcpSocket());
  if (!m_listener.IsValid() || SetReuseAddress(m_listener.Get()) != 0 || BindIpv4(m_listener.Get(), port, false) != 0 ||
      ListenSocket(m_listener.Get(), 16) != 0) {
    if (error) *error = "cannot listen on 127.0.0.1:" + std::to_string(port);
    return false;
  }
  // With port 0 the system has picked one, so the real number is read back from the socket.
  m_port = static_cast<uint16_t>(GetLocalPort(m_listener.Get()));
  return m_acceptThread.Start([this] { AcceptLoop(); });
}

// The accept thread is joined first, so no connection is added while JoinAll waits, and the
// listener is closed once nothing waits on it. As onQuit runs on a connection's thread, it should
// signal the owner and not call this itself.
void CControlChannel::Stop() {
  m_stop.Set();
  m_acceptThread.Join();
  m_connections.JoinAll();
  m_listener.Reset();
}

void CControlChannel::AcceptLoop() {
  for (;;) {
    if (WaitReadableOrEvent(m_listener.Get(), &m_stop, -1) != WAIT_SOCKET_READABLE) return;
    SOCKET socket = AcceptSocket(m_listener.Get(), nullptr);
    // A client may be gone again between the wait and the accept; that must not end the loop.
    if (socket == INVALID_SOCKET) continue;
    // Serve owns the socket once its thread runs; without a thread it has to be closed here.
    if (!m_connections.Spawn([this, socket] { Serve(socket); })) CloseSocket(socket);
  }
}

void CControlChannel::Serve(SOCKET rawSocket) {
  CSocketHandle socket(rawSocket);
  std::string pending;
  for (;;) {
    size_t end;
    // Answers all whole lines before reading on, in the order sent: "held\nhos" answers "held" and
    // keeps "hos" until the rest comes.
    while ((end = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      std::string answer = Execute(line);
      if (!SendAll(socket.Get(), answer)) return;
      // Execute has merely supplied the text for "quit". The callback runs after the answer was
      // sent, so the client gets its "OK bye" before the program starts to close.
      if (SplitWords(line) == std::vector<std::string>{"quit"}) {
        if (m_onQuit) m_onQuit();
        return;
      }
    }
    // Whole lines have been taken out by now, so this limits a single unfinished line.
    if (pending.size() > 65536) return;  // not a line protocol client
    if (WaitReadableOrEvent(socket.Get(), &m_stop, -1) != WAIT_SOCKET_READABLE) return;
    char buffer[4096];
    int n = RecvBytes(socket.Get(), buffer, sizeof(buffer));
    if (n <= 0) return;
    pending.append(buffer, static_cast<size_t>(n));
  }
}

// Most branches test argument count and numbers in their condition, so "decline x" falls through
// to the unknown command answer. Several connection threads may be in here at once, so the method
// keeps its working values in locals.
std::string CControlChannel::Execute(const std::string& line) {
  std::vector<std::string> words = SplitWords(line);
  if (words.empty()) return "ERR empty command\n";
  const std::string command = words[0];
  std::vector<std::string> args(words.begin() + 1, words.end());
  hostemu::CHostEmulator& host = m_sim.Host();
  int number = 0;
  long long minor = 0;

  if (command == "approve" && args.empty()) {
    host.Approve();
    return "OK\n";
  }
  if (command == "decline" && (args.size() == 1 || args.size() == 2) && ToInt(args[0], &number)) {
    int count = 0;
    if (args.size() == 2) {
      if (!ToInt(args[1], &count) || count < 1) return "ERR decline CODE [COUNT]\n";
      host.DeclineNext(number, count);
    } else {
      host.Decline(number);
    }
    return "OK\n";
  }
  if (command == "fault") {
    CFaultCommand fault;
    std::string error;
    if (!ParseFaultCommand(args, &fault, &error)) return "ERR " + error + "\n";
    // SetFault and QueueFault store whatever host number they get, and an entry for a host that
    // does not exist would match no request.
    if (fault.host != kAnyHost && (fault.host < 0 || fault.host >= m_sim.HostCount())) return "ERR no such host\n";
    ApplyFaultCommand(m_sim, fault);
    return "OK\n";
  }
  if (command == "clear" && args.empty()) {
    m_sim.ClearFaults();
    return "OK\n";
  }
  if (command == "release" && args.empty()) {
    // Read before Release, which sets the count back to zero.
    size_t held = m_sim.HeldCount();
    m_sim.Release();
    return "OK " + std::to_string(held) + "\n";
  }
  if (command == "held" && args.empty()) return "OK " + std::to_string(m_sim.HeldCount()) + "\n";
  if (command == "refuse" && args.size() == 2 && ToInt(args[0], &number) && (args[1] == "on" || args[1] == "off")) {
    return m_sim.SetRefusing(number, args[1] == "on") ? "OK\n" : "ERR cannot change host " + args[0] + "\n";
  }
  if (command == "cert" && args.size() == 2 && ToInt(args[0], &number)) {
    dwsim::ECertificate certificate;
    if (!ParseCertificateName(args[1], &certificate)) return "ERR cert HOST good|untrusted|wrongname|expired\n";
    return m_sim.SetCertificate(number, certificate) ? "OK\n" : "ERR no such host\n";
  }
  if (command == "pingtime" && args.size() == 2 && ToInt(args[0], &number)) {
    int ms = 0;
    // SetPingTime ignores a host out of range without a word, so the error has to be found here.
    if (!ToInt(args[1], &ms) || number < 0 || number >= m_sim.HostCount()) return "ERR pingtime HOST MS\n";
    m_sim.SetPingTime(number, ms);
    return "OK\n";
  }
  // "default" and "none" have their meaning when they stand alone; otherwise every word is taken
  // as a URL.
  if (command == "urls" && !args.empty()) {
    if (args.size() == 1 && args[0] == "default")
      m_sim.ResetDiscoveryUrls();
    else if (args.size() == 1 && args[0] == "none")
      m_sim.SetDiscoveryUrls({});
    else
      m_sim.SetDiscoveryUrls(args);
    return "OK\n";
  }
  if (command == "balance" && args.size() == 1) return "OK " + std::to_string(host.Balance(args[0])) + "\n";
  if (command == "setbalance" && args.size() == 2 && ToInt(args[1], &minor)) {
    host.SetBalance(args[0], minor);
    return "OK\n";
  }
  if (command == "startbalance" && args.size() == 1 && ToInt(args[0], &minor)) {
    host.SetStartBalance(minor);
    return "OK\n";
  }
  if (command == "messages" && args.empty()) {
    std::vector<std::string> lines;
    for (const hostemu::CHostExchange& exchange : host.Exchanges()) {
      char code[16];
      // Pads to two digits, so 5 is listed as "05". An int takes at most 11 characters, which
      // fits.
      std::snprintf(code, sizeof(code), "%02d", exchange.responseCode);
      lines.push_back(std::to_string(lines.size() + 1) + " " + exchange.parsed.messageType + " " + code + " " +
                      Printable(exchange.message));
    }
    return Listing(lines);
  }
  if (command == "requests" && args.empty()) {
    std::vector<std::string> lines;
    for (const CRecordedRequest& record : m_sim.Requests()) {
      lines.push_back(std::to_string(lines.size() + 1) + " host=" + std::to_string(record.host) +
                      " kind=" + KindName(record.request.kind) + " fault=" + FaultName(record.fault.type) +
                      " problems=" + std::to_string(record.request.problems.size()) + " outcome=" + record.outcome);
    }
    return Listing(lines);
  }
  if (command == "timings" && args.empty()) {
    std::vector<std::string> lines;
    for (const CRecordedRequest& record : m_sim.Requests()) {
      // Transactions without an answer time are left out; SendAnswer is what sets it.
      if (record.request.kind != EKind::Transaction || record.answerMicros < 0) continue;
      lines.push_back(std::to_string(record.answerMicros) + " " + Printable(record.request.hostMessage));
    }
    return Listing(lines);
  }
  if (command == "problems" && args.empty()) return Listing(m_sim.Problems());
  if (command == "hosts" && args.empty()) {
    std::vector<std::string> lines;
    for (int i = 0; i < m_sim.HostCount(); ++i) lines.push_back(std::to_string(i) + " " + m_sim.HostName(i));
    return Listing(lines);
  }
  if (command == "forget" && args.empty()) {
    // Simulator and emulator keep separate records, so both are emptied for later waits to count
    // from zero.
    m_sim.ClearRecord();
    host.ClearRecord();
    return "OK\n";
  }
  if (command == "wait" && args.size() == 3 && ToInt(args[1], &number)) {
    int ms = 0;
    // A negative count would turn into a huge size_t in the casts below. COUNT is a total, not an
    // increase: "wait requests 3 5000" succeeds at once if three requests are already recorded.
    if (!ToInt(args[2], &ms) || number < 0) return "ERR wait WHAT COUNT MS\n";
    bool reached = false;
    if (args[0] == "requests")
      reached = m_sim.WaitForRequests(static_cast<size_t>(number), ms);
    else if (args[0] == "transactions")
      reached = m_sim.WaitForRequests(EKind::Transaction, static_cast<size_t>(number), ms);
    else if (args[0] == "held")
      reached = m_sim.WaitForHeld(static_cast<size_t>(number), ms);
    else if (args[0] == "messages")
      reached = host.WaitForMessages(static_cast<size_t>(number), ms);
    else
      return "ERR wait requests|transactions|held|messages COUNT MS\n";
    return reached ? "OK\n" : "ERR timeout\n";
  }
  if (command == "quit" && args.empty()) return "OK bye\n";
  return "ERR unknown command: " + line + "\n";
}

}  // namespace dwsim
