// CModemSimulator: a Hayes modem on a pseudo-terminal with a dial host behind it, for running the
// server's dial-backup path without hardware.
//
// The server opens the pty's slave side as its serial device (SlavePath, or the symlink given as
// linkPath). The simulator reads the master side on a thread of its own:
//  - command mode: characters are echoed while E1, a CR ends the line, "AT..." lines are run
//    (HayesCommands.h) and answered with result words ("OK", "ERROR", ...) in the V0/V1 form;
//  - "ATD..." dials: after connectDelayMs the call is answered with the chosen dial answer
//    (CONNECT, a failure word, or nothing at all); a byte typed while dialling cancels the call
//    with "NO CARRIER";
//  - online: the bytes go to the dial host (DialHost.h), which frames the ValueLink host's
//    replies; "+++" between two guard times of silence returns to command mode ("OK"), where
//    "ATH0" hangs up and "ATO" goes back on line;
//  - the status lines CTS, DSR and DCD and the terminal's DTR travel over the modem-lines socket
//    (ModemLinesProtocol.h) when linesSocketPath is set. A DTR drop under &D2/&D3 hangs up and
//    answers "OK"; under &D1 it returns to command mode; under &D0 it is ignored.
// Every call of the public interface is thread-safe. The host function runs on the simulator's
// thread, one message at a time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/modemsim/DialHost.h"
#include "tools/modemsim/HayesCommands.h"

namespace modemsim {

// How the modem answers a dial.
enum class CDialAnswer { Connect, NoCarrier, Error, NoDialtone, Busy, NoAnswer, LineInUse, Digital, Silence };
// "connect", "no-carrier", "error", "no-dialtone", "busy", "no-answer", "line-in-use", "digital",
// "silence"; false for an unknown name.
bool ParseDialAnswer(const std::string& name, CDialAnswer* answer);
const char* DialAnswerName(CDialAnswer answer);

// How the modem answers command lines.
enum class CCommandAnswers {
  Normal,  // as the command says
  Silent,  // a dead modem: no echo, no answer
  Error,   // every command line is answered "ERROR"
};

struct CModemSimSettings {
  std::string linkPath;                // a symlink made to the slave device ("": none)
  std::string linesSocketPath;         // the modem-lines socket ("": none; DTR then counts as on)
  int connectDelayMs = 1000;           // ATD -> dial answer
  int guardTimeMs = -1;                // escape guard time; -1: S12 (fiftieths of a second)
  std::string connectSpeed = "19200";  // shown after CONNECT when the result level is above 0
  CDialAnswer dialAnswer = CDialAnswer::Connect;
  CCommandAnswers commandAnswers = CCommandAnswers::Normal;
  bool answerDtrHangUp = true;  // false: a DTR hang-up drops the carrier but says nothing
  bool cts = true;
  bool dsr = true;
  CDialHostTiming host;
};

enum class CModemMode { Command, Dialling, Online, OnlineCommand };

// What the simulator has seen and done; a copy taken under its lock.
struct CModemSimState {
  CModemMode mode = CModemMode::Command;
  bool carrier = false;  // a call is up (DCD as reported also follows &C)
  bool dtr = true;
  bool cts = true;
  bool dsr = true;
  int linesClients = 0;  // connections to the modem-lines socket accepted so far
  bool linesConnected = false;
  int calls = 0;                          // calls connected
  int hangUps = 0;                        // calls ended (any way)
  std::vector<std::string> commands;      // command lines received, as typed
  std::vector<std::string> dialled;       // dial strings after "ATD"
  std::vector<std::string> hostMessages;  // messages handed to the host
  std::vector<std::string> hostReplies;   // the host's replies, in the same order
  std::vector<std::string> events;        // everything, in order, as the program prints it
  size_t pendingFaults = 0;
};

class CModemSimulator {
public:
  CModemSimulator(CModemSimSettings settings, HostFunction host);
  ~CModemSimulator();
  CModemSimulator(const CModemSimulator&) = delete;
  CModemSimulator& operator=(const CModemSimulator&) = delete;

  // Opens the pty (and the link and the lines socket) and starts the thread; false with *error.
  bool Start(std::string* error);
  // Stops the thread, hangs up, removes the link and the socket file. Also done by the destructor.
  void Stop();
  // The slave device the server opens ("" before Start).
  std::string SlavePath() const;

  // Every event line is also handed here (the program prints them); called on the simulator's
  // thread, under its lock: the sink must not call back into the simulator.
  void SetEventSink(std::function<void(const std::string&)> sink);

  // Control (takes effect for what comes next).
  void SetDialAnswer(CDialAnswer answer);
  void SetConnectDelay(int ms);
  void SetGuardTime(int ms);
  void SetCommandAnswers(CCommandAnswers answers);
  void SetAnswerDtrHangUp(bool answer);
  void SetHostTiming(const CDialHostTiming& timing);
  void QueueFault(CExchangeFault fault);
  void ClearFaults();
  void SetCts(bool on);
  void SetDsr(bool on);
  // Ends the call now, as a lost line does: DCD drops, "NO CARRIER". Harmless without a call.
  void DropCarrier();

  CModemSimState State() const;
  // Waits until the condition holds on a state copy (checked on every change); false when it
  // did not within timeoutMs.
  bool WaitUntil(const std::function<bool(const CModemSimState&)>& condition, int timeoutMs) const;

private:
  class CImpl;
  std::unique_ptr<CImpl> m_impl;
};

}  // namespace modemsim
