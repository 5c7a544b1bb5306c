// CInterfaceControl: the start and stop of every interface of the server, in the one fixed order
// that the desktop window and the headless lane-server share. Start: the configuration check, an
// empty transaction queue, the reversal worker, the ValueLink worker (its failure offered again
// in a "Retry?" box), the dial-backup worker when the transport asks for it, and the lane server.
// Stop, in this order: no new lanes, the reversal worker, the ValueLink worker (which waits for
// the transactions in flight), the dial worker, then the lane sessions are told to close and the
// server goes once none is left. Steps are reported to a progress sink (the window's wait
// dialog, or the log); boxes go through the message-box service, so the window shows them and
// the headless program prints them.
//
// Runs on one thread (the window's, or lane-server's main thread); the workers it owns live as
// long as it does, only their threads come and go.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "comms/datawire/ValueLinkProcessor.h"
#include "comms/dial/DialBackup.h"
#include "platform/MessageBox.h"

class CPosServer;
class CQuitRequest;
class CReverseWorker;

// What a start or stop shows while it works.
class IInterfaceProgress {
public:
  virtual ~IInterfaceProgress() = default;
  // The wait dialog appears (and the wait cursor).
  virtual void Begin() = 0;
  virtual void SetMessage(const std::string& text) = 0;
  // The wait dialog goes; called once for every Begin.
  virtual void End() = 0;
  // Waits the time while keeping the caller's window alive.
  virtual void Pause(uint32_t milliseconds) = 0;
};

class CInterfaceControl {
public:
  CInterfaceControl();
  ~CInterfaceControl();
  CInterfaceControl(const CInterfaceControl&) = delete;
  CInterfaceControl& operator=(const CInterfaceControl&) = delete;

  // Starts everything; true when all runs (the lane server included). False when the
  // configuration is not set up (its box was shown, nothing started), a step failed (its box
  // was shown and whatever had started was stopped again), or the program was asked to end
  // (nothing more starts: what had started is stopped again).
  bool StartInterfaces(IInterfaceProgress& progress);
  // The program's request to end, looked at before each start step (not owned; may be null).
  void SetQuitRequest(const CQuitRequest* quit) { m_quit = quit; }
  // Stops everything that runs; harmless when nothing does.
  void StopInterfaces(IInterfaceProgress& progress);

  bool HasServer() const { return m_server != nullptr; }
  // Live lane connections (0 without a server).
  int GetConnectionCount() const;
  // The port lanes connect to while the server runs, else -1.
  int GetPort() const { return m_port; }
  CPosServer* Server() { return m_server.get(); }
  CValueLinkProcessor& Processor() { return m_processor; }
  // The dial-backup worker while it runs (transport method 1 or 2), else nullptr.
  CDialBackup* DialBackup() { return m_dialStarted ? &m_dialBackup : nullptr; }
  // Why the last start stopped (the text of its box, or of the configuration check's).
  const std::string& LastFailure() const { return m_lastFailure; }

  // For tests: how long the stop keeps watching for lanes after the last one left (5000 ms).
  void SetClientDrainForTest(uint32_t milliseconds) { m_clientDrainMs = milliseconds; }

private:
  void StopServerSessions(IInterfaceProgress& progress);
  bool QuitRequested() const;
  // Shows the box and remembers its text as the failure of the start.
  int FailureBox(const std::string& text, unsigned type);

  std::unique_ptr<CPosServer> m_server;
  std::unique_ptr<CReverseWorker> m_reverseWorker;
  CValueLinkProcessor m_processor;
  CDialBackup m_dialBackup;
  bool m_dialStarted = false;
  std::string m_lastFailure;
  int m_port = -1;
  uint32_t m_clientDrainMs = 5000;
  const CQuitRequest* m_quit = nullptr;
};

// The boxes of the program without a window: each is written to standard error and answered as
// nobody is there to answer it (No to a question, so a failing start ends instead of retrying).
class CHeadlessMessageBox : public platform::IMessageBoxService {
public:
  int Show(const std::string& text, unsigned type, unsigned helpId) override;
};

// A progress sink that writes each step to the log and pauses by sleeping (the headless program).
class CLoggingProgress : public IInterfaceProgress {
public:
  void Begin() override {}
  void SetMessage(const std::string& text) override;
  void End() override {}
  void Pause(uint32_t milliseconds) override;
};
