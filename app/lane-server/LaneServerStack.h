// CLaneServerStack: the lane server without the desktop window. It runs the server's one start
// (CServerStartup: the folder lock, tessgate.ini, the log folder, the merchant parameters, the
// crypto service, the reversal store, the TLS package) and then starts the interfaces through
// CInterfaceControl, the start and stop order the window uses too: the reversal worker, the
// ValueLink worker, the dial-backup worker when parameter 14 is 1 or 2, and the lane server.
// Boxes the window would show go to standard error (questions are answered No, so a failing
// start ends). The lane-server program, the end-to-end tests and the benchmarks run it.
#pragma once

#include <memory>
#include <string>

#include "app/control/InterfaceControl.h"
#include "app/control/ServerStartup.h"

class CLaneServerStack {
public:
  CLaneServerStack();
  ~CLaneServerStack();
  CLaneServerStack(const CLaneServerStack&) = delete;
  CLaneServerStack& operator=(const CLaneServerStack&) = delete;

  // Reads tessgate.ini in the working folder (platform::SetWorkFolder before) and starts
  // everything. False with the reason in *error; whatever started is stopped again. A start
  // that went on past a warning (the log folder) leaves the warning in *error.
  bool Start(std::string* error);
  // Stops everything that runs; harmless when nothing does.
  void Stop();
  // How many reversal store changes the last stop could not write (0: all were written).
  size_t UnwrittenReversals() const { return m_startup.UnwrittenReversals(); }

  // The port lanes connect to, once started.
  int GetPort() const { return m_control.GetPort(); }
  CInterfaceControl& Control() { return m_control; }
  CValueLinkProcessor& Processor() { return m_control.Processor(); }
  CPosServer* Server() { return m_control.Server(); }
  // The dial-backup worker while it runs (transport method 1 or 2), else nullptr.
  CDialBackup* DialBackup() { return m_control.DialBackup(); }

private:
  CServerStartup m_startup;
  CInterfaceControl m_control;
  CLoggingProgress m_progress;
  CHeadlessMessageBox m_boxes;
  bool m_ownBoxes = false;
};
