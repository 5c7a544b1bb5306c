// modem-sim: a simulated Hayes modem with a dial host behind it, on a pseudo-terminal, for running
// the server's dial-up path without hardware; the ValueLink host emulator answers the messages
// (balances, reversals, declines on request). It prints the slave device ("slave /dev/pts/N") and
// then one line for everything it gets and does; commands on standard input switch its answers
// and faults while it runs (see Usage). It ends on "quit", SIGINT or SIGTERM.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>

#include "tools/hostemu/HostEmulator.h"
#include "tools/modemsim/ModemSimulator.h"

using namespace modemsim;

namespace {

// The option and command lists are kept by hand, so a new branch in main or RunControl needs its
// entry here as well.
const char kUsage[] =
    "usage: modem-sim [--link PATH] [--lines-socket PATH] [--connect-delay MS] [--guard-time MS]\n"
    "                 [--dial-answer ANSWER] [--commands normal|silent|error] [--no-dtr-answer]\n"
    "                 [--cts 0|1] [--dsr 0|1] [--enq-delay MS] [--nak-enq-delay MS] [--reply-delay MS]\n"
    "                 [--fault FAULT]... [--start-balance MINOR] [--merchant-id ID]\n"
    "  ANSWER: connect no-carrier error no-dialtone busy no-answer line-in-use digital silence\n"
    "  FAULT:  no-enq nak nak-no-enq bad-lrc bad-lrc-always no-reply drop-carrier noise\n"
    "commands on standard input:\n"
    "  answer ANSWER | delay MS | guard MS | commands normal|silent|error | dtr-answer 0|1\n"
    "  fault FAULT | clear-faults | cts 0|1 | dsr 0|1 | drop-carrier\n"
    "  enq-delay MS | nak-enq-delay MS | reply-delay MS | status | quit\n"
    "  host approve | host decline CODE | host decline-next CODE [COUNT] | host balance ACCOUNT [MINOR]\n"
    "  host start-balance MINOR | host messages\n";

std::mutex g_outputLock;  // event lines come from the simulator's thread, answers from main

// Writes one line under the lock, so text and newline from two threads can't mix, and flushes it
// at once so that a program reading through a pipe sees each event as it happens. As the event
// sink it runs under the simulator's lock, so it must not call the simulator.
void Print(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_outputLock);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Takes a whole decimal number from 0 to 3600000 and leaves *value alone otherwise. Negative
// numbers are refused, so the guard time's default of -1 can't be given as text.
bool ReadInt(const std::string& text, int* value) {
  char* end = nullptr;
  long number = std::strtol(text.c_str(), &end, 10);
  // Empty text needs its own test, because strtol then stops at the terminator just as it does
  // after a good number. A number too large for long comes back as LONG_MAX or at least above the
  // limit and is refused here.
  if (text.empty() || *end != '\0' || number < 0 || number > 3600000) return false;
  *value = static_cast<int>(number);
  return true;
}

bool ReadFlag(const std::string& text, bool* value) {
  if (text != "0" && text != "1") return false;
  *value = text == "1";
  return true;
}

bool ParseCommandAnswers(const std::string& text, CCommandAnswers* answers) {
  if (text == "normal")
    *answers = CCommandAnswers::Normal;
  else if (text == "silent")
    *answers = CCommandAnswers::Silent;
  else if (text == "error")
    *answers = CCommandAnswers::Error;
  else
    return false;
  return true;
}

// Unlike ReadInt this accepts negative numbers, and it sets no upper limit of its own.
bool ReadAmount(const std::string& text, int64_t* value) {
  char* end = nullptr;
  long long number = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0') return false;
  *value = number;
  return true;
}

// "host ..." commands: the emulator's scenario and balances.
bool RunHostControl(hostemu::CHostEmulator& host, std::istringstream& words) {
  std::string command, first, second;
  // Words that are not there leave their strings empty, which is how the branches below tell an
  // optional argument that was left out.
  words >> command >> first >> second;
  // count stays 1 when decline-next is given a code alone.
  int code = 0, count = 1;
  int64_t amount = 0;
  if (command == "approve") {
    host.Approve();
  } else if (command == "decline" && ReadInt(first, &code)) {
    host.Decline(code);
  } else if (command == "decline-next" && ReadInt(first, &code) && (second.empty() || ReadInt(second, &count))) {
    host.DeclineNext(code, count);
  } else if (command == "balance" && !first.empty() && second.empty()) {
    // Without an amount the balance is printed, with one it is set: "balance 7" takes this branch,
    // "balance 7 500" the next.
    Print("balance " + first + " " + std::to_string(host.Balance(first)));
  } else if (command == "balance" && !first.empty() && ReadAmount(second, &amount)) {
    host.SetBalance(first, amount);
  } else if (command == "start-balance" && ReadAmount(first, &amount)) {
    host.SetStartBalance(amount);
  } else if (command == "messages") {
    Print("host messages " + std::to_string(host.MessageCount()) + ", reversals " +
          std::to_string(host.CountOfType("0704")));
  } else {
    // A known command whose argument can't be read fails its own condition, falls through the rest
    // of the chain and ends here too.
    return false;
  }
  return true;
}

const char* ModeName(CModemMode mode) {
  switch (mode) {
    case CModemMode::Command:
      return "command";
    case CModemMode::Dialling:
      return "dialling";
    case CModemMode::Online:
      return "online";
    case CModemMode::OnlineCommand:
      return "online-command";
  }
  // Reached only by a value outside the enum; with no default label the compiler can warn when a
  // new mode lacks its case.
  return "?";
}

// One command from standard input; false for "quit".
bool RunControl(CModemSimulator& modem, hostemu::CHostEmulator& host, CDialHostTiming& timing,
                const std::string& line) {
  std::istringstream words(line);
  std::string command, argument;
  words >> command;
  if (command.empty()) return true;
  // Handled before the argument is read, since RunHostControl takes the remaining words from the
  // same stream.
  if (command == "host") {
    Print(RunHostControl(host, words) ? "ok: " + line : "unknown command: " + line);
    return true;
  }
  words >> argument;
  int number = 0;
  bool flag = false;
  CDialAnswer answer;
  CCommandAnswers answers;
  CExchangeFault fault;
  bool ok = true;
  // Quit gives no answer line of its own; the false return ends the loop in main.
  if (command == "quit") return false;
  if (command == "answer" && ParseDialAnswer(argument, &answer))
    modem.SetDialAnswer(answer);
  else if (command == "delay" && ReadInt(argument, &number))
    modem.SetConnectDelay(number);
  else if (command == "guard" && ReadInt(argument, &number))
    modem.SetGuardTime(number);
  else if (command == "commands" && ParseCommandAnswers(argument, &answers))
    modem.SetCommandAnswers(answers);
  else if (command == "dtr-answer" && ReadFlag(argument, &flag))
    modem.SetAnswerDtrHangUp(flag);
  else if (command == "fault" && ParseExchangeFault(argument, &fault))
    modem.QueueFault(fault);
  else if (command == "clear-faults")
    modem.ClearFaults();
  else if (command == "cts" && ReadFlag(argument, &flag))
    modem.SetCts(flag);
  else if (command == "dsr" && ReadFlag(argument, &flag))
    modem.SetDsr(flag);
  else if (command == "drop-carrier")
    modem.DropCarrier();
  else if ((command == "enq-delay" || command == "nak-enq-delay" || command == "reply-delay") &&
           ReadInt(argument, &number)) {
    (command == "enq-delay"       ? timing.enqDelayMs
     : command == "nak-enq-delay" ? timing.enqAfterNakMs
                                  : timing.replyDelayMs) = number;
    // The three delays are sent together, so timing keeps the values in force between commands:
    // after "enq-delay 50", a "reply-delay 200" sends 50 and 200, not a default for the first.
    modem.SetHostTiming(timing);
  } else if (command == "status") {
    // State returns a copy, so the simulator's lock is no longer held while Print waits for the
    // output lock.
    CModemSimState state = modem.State();
    Print(std::string("status: mode ") + ModeName(state.mode) + ", carrier " + (state.carrier ? "1" : "0") + ", DTR " +
          (state.dtr ? "1" : "0") + ", CTS " + (state.cts ? "1" : "0") + ", DSR " + (state.dsr ? "1" : "0") +
          ", calls " + std::to_string(state.calls) + ", host messages " + std::to_string(state.hostMessages.size()) +
          ", faults waiting " + std::to_string(state.pendingFaults));
    // The status line is the whole answer; no "ok" follows it.
    return true;
  } else {
    ok = false;
  }
  Print(ok ? "ok: " + line : "unknown command: " + line);
  return true;
}

}  // namespace

// Reads the options, blocks the signals, starts the simulator and then serves signals and console
// lines from one poll loop until either asks it to stop. Returns 2 for a bad option, 1 when
// setting up fails and 0 after a normal stop.
int main(int argc, char** argv) {
  CModemSimSettings settings;
  std::vector<CExchangeFault> faults;
  int64_t startBalance = 10000;
  std::string merchantId;
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    bool hasValue = i + 1 < argc;
    std::string value = hasValue ? argv[i + 1] : "";
    // An option that needs a value fails at once when it is the last word; each branch can only
    // keep ok or clear it.
    bool ok = hasValue;
    if (option == "--no-dtr-answer") {
      settings.answerDtrHangUp = false;
      // This option has no value, so it must skip the extra ++i at the end of the loop, which
      // would swallow the next option.
      continue;
    }
    if (option == "--link")
      settings.linkPath = value;
    else if (option == "--lines-socket")
      settings.linesSocketPath = value;
    else if (option == "--connect-delay")
      ok = ok && ReadInt(value, &settings.connectDelayMs);
    else if (option == "--guard-time")
      ok = ok && ReadInt(value, &settings.guardTimeMs);
    else if (option == "--dial-answer")
      ok = ok && ParseDialAnswer(value, &settings.dialAnswer);
    else if (option == "--commands")
      ok = ok && ParseCommandAnswers(value, &settings.commandAnswers);
    else if (option == "--cts")
      ok = ok && ReadFlag(value, &settings.cts);
    else if (option == "--dsr")
      ok = ok && ReadFlag(value, &settings.dsr);
    else if (option == "--enq-delay")
      ok = ok && ReadInt(value, &settings.host.enqDelayMs);
    else if (option == "--nak-enq-delay")
      ok = ok && ReadInt(value, &settings.host.enqAfterNakMs);
    else if (option == "--reply-delay")
      ok = ok && ReadInt(value, &settings.host.replyDelayMs);
    else if (option == "--start-balance")
      ok = ok && ReadAmount(value, &startBalance);
    else if (option == "--merchant-id")
      merchantId = value;
    else if (option == "--fault") {
      CExchangeFault fault;
      ok = ok && ParseExchangeFault(value, &fault);
      // Kept in a list, in the order given, because the simulator is not built until every option
      // has been read.
      if (ok) faults.push_back(fault);
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "modem-sim: bad option %s\n%s", option.c_str(), kUsage);
      return 2;
    }
    ++i;
  }

  // SIGINT and SIGTERM are read from a descriptor, so every thread keeps them blocked.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Must come before the simulator starts its thread, because a new thread inherits the mask. In a
  // thread without it a signal would take its default action and end the process before Stop could
  // run.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  int signalFd = signalfd(-1, &signals, SFD_CLOEXEC);
  if (signalFd < 0) {
    std::perror("modem-sim: signalfd");
    return 1;
  }

  // The console commands change this copy, so it starts from the delays given as options.
  CDialHostTiming timing = settings.host;
  hostemu::CHostEmulator host(startBalance);
  host.SetMerchantId(merchantId);
  // The lambda holds host by reference and runs on the simulator's thread. host is declared first
  // and so destroyed last, after the modem's destructor has stopped that thread.
  CModemSimulator modem(settings, [&host](const std::string& message) { return host.Process(message); });
  // The sink and the faults are set before Start, so they are in place for the first event and the
  // first exchange.
  modem.SetEventSink(Print);
  for (CExchangeFault fault : faults) modem.QueueFault(fault);
  std::string error;
  if (!modem.Start(&error)) {
    std::fprintf(stderr, "modem-sim: %s\n", error.c_str());
    close(signalFd);
    return 1;
  }
  Print("slave " + modem.SlavePath());

  std::string input;
  bool reading = true, running = true;
  while (running) {
    // poll skips an entry with a negative descriptor and reports no events for it. Once input has
    // ended this keeps the loop from spinning on a descriptor that is always ready.
    pollfd fds[2] = {{signalFd, POLLIN, 0}, {reading ? 0 : -1, POLLIN, 0}};
    // After a failed call, such as an interrupted one, revents says nothing useful, so the wait
    // begins again.
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents) break;
    if (!fds[1].revents) continue;
    char buffer[512];
    ssize_t got = read(0, buffer, sizeof buffer);
    if (got <= 0) {
      reading = false;  // without a console the simulator runs until it is signalled
      continue;
    }
    // A read may end inside a line or hold several, so the bytes gather here and an unfinished
    // line waits for the rest.
    input.append(buffer, static_cast<size_t>(got));
    size_t end;
    // running is tested first, so lines after "quit" in the same read are not carried out: of "cts
    // 0", "quit", "cts 1" only the first two are.
    while (running && (end = input.find('\n')) != std::string::npos) {
      std::string line = input.substr(0, end);
      input.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      running = RunControl(modem, host, timing, line);
    }
  }
  // Stopped before the last line is printed, so no event from the simulator's thread can follow
  // "stopped".
  modem.Stop();
  close(signalFd);
  Print("stopped");
  return 0;
}
