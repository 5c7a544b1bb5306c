// A scripted modem for the serial port and dial worker tests: the far end of a pseudo-terminal
// plus the modem-lines socket (CTS, DSR and carrier reported, DTR heard). In command mode it
// echoes until E0, answers "OK" to AT commands and a chosen answer to ATDT; once connected it
// plays the dial host: ENQ, request frames checked by their LRC, a reply frame from the host
// function, ACK and NAK from the worker. Its quirks (NAK the first frames, spoil the first
// replies' LRC, stay silent, drop carrier) are set per test.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Thread.h"

namespace testsupport {

class CScriptedModem {
public:
  struct SBehaviour {
    bool cts = true;
    bool dsr = true;
    bool answerCommands = true;                // "OK" to AT commands (else silence)
    std::string dialAnswer = "CONNECT 19200";  // "" : silence
    bool enqWithConnect = true;                // ENQ in the same burst as CONNECT
    bool okAfterDtrHangUp = true;              // "OK" once DTR dropped the call
    int nakFrames = 0;                         // NAK (then ENQ) this many frames first
    int badLrcReplies = 0;                     // spoil this many replies' LRC first
    bool answerFrames = true;                  // false: no reply at all
    bool dropCarrierOnFrame = false;           // carrier lost when a frame arrives
  };

  explicit CScriptedModem(const std::string& folder);
  ~CScriptedModem();
  CScriptedModem(const CScriptedModem&) = delete;
  CScriptedModem& operator=(const CScriptedModem&) = delete;

  const std::string& DevicePath() const { return m_devicePath; }
  const std::string& LinesPath() const { return m_linesPath; }

  void SetBehaviour(const SBehaviour& behaviour);
  // The dial host: request text -> reply text. The default approves ("3900" FS "38AB12").
  void SetHost(std::function<std::string(const std::string&)> host);

  // What the modem saw.
  std::vector<std::string> Commands();  // every AT command line, in order
  std::vector<std::string> Frames();    // every request text with a good LRC, in order
  int Dials();
  int Acks();
  int Naks();
  int HangUps();
  bool Online();
  bool DtrOn();

  // Raw bytes straight onto the line (tests of the port itself).
  void SendRaw(const std::string& bytes);
  // Drops or raises the carrier now, as a line failure would.
  void SetCarrier(bool on);

private:
  void Run();
  void OnLineBytes(const char* data, size_t length);
  void OnCommand(const std::string& command);
  void OnOnlineByte(char byte);
  void OnFrame(const std::string& text, bool lrcGood);
  void SendReplyLocked();
  void OnLinesText(const char* data, size_t length);
  void CarrierLocked(bool on);
  void WriteLine(const std::string& bytes);
  void SendLinesLocked(const std::string& text);

  std::string m_devicePath;
  std::string m_linesPath;
  int m_master = -1;
  int m_slaveHold = -1;  // keeps the pty's far end alive between opens
  int m_listener = -1;
  int m_lines = -1;
  int m_wake[2] = {-1, -1};
  std::atomic<bool> m_stop{false};

  std::mutex m_lock;  // guards everything below
  SBehaviour m_behaviour;
  std::function<std::string(const std::string&)> m_host;
  bool m_echo = true;
  bool m_online = false;
  bool m_carrier = false;
  bool m_dtr = false;
  std::string m_commandLine;
  std::string m_linesPartial;
  std::string m_plus;
  enum class Frame { Idle, Text, Lrc } m_frameState = Frame::Idle;
  std::string m_frame;
  std::string m_lastReply;
  std::vector<std::string> m_commands;
  std::vector<std::string> m_frames;
  int m_dials = 0;
  int m_acks = 0;
  int m_naks = 0;
  int m_hangUps = 0;

  platform::CThread m_thread;
};

// Polls a condition every millisecond for up to `ms`; true once it holds.
bool WaitUntil(const std::function<bool()>& condition, int ms = 10000);

}  // namespace testsupport
