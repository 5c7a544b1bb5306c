// CServerStartup: the one start and stop of a Tessgate server, shared by the desktop program and
// lane-server (which differ only in how they show boxes and whether a window follows). Start, in
// this order, in the working folder set with platform::SetWorkFolder:
//   1. the desktop program's single-instance lock "TessgateTcp" (one window per user session);
//   2. the working folder's lock "tessgate.lock": one server per folder, taken before any other
//      file there is touched; a second server ends here and changes nothing;
//   3. tessgate.ini; 4. the log folder "CORVANE_LOGS"; 5. the merchant parameters;
//   6. the crypto service; 7. the reversal store; 8. the TLS package; then "Server Startup".
// Each failure shows its box through the message-box service (the window's dialog, or standard
// error for lane-server), writes the same text to the log once the folder's lock is held (never
// into another server's log), and leaves it in LastFailure; what had started is stopped again.
// A failure a setting of the site causes names the setting, the file and the reason after the
// box's own text.
// The interfaces (lane server and workers) start after this, through CInterfaceControl: the
// window's view starts them once its event loop runs, lane-server right away.
// Stop releases the same in reverse and logs "Server Shutdown . . ." when the start got past the
// locks (a copy that was refused never touches the running server's log). It comes after the
// interfaces have stopped: the reversal store's close then writes what the disk refused so far
// at once; the changes it still could not write are logged, printed and counted
// (UnwrittenReversals), for the program to show that it ended with a fault.
//
// One thread (the program's main thread) calls Start and Stop.
#pragma once

#include <cstddef>
#include <string>

#include "platform/InstanceLock.h"

class CServerStartup {
public:
  // singleInstance: also take the per-user single-instance lock (the desktop program).
  explicit CServerStartup(bool singleInstance = false) : m_singleInstance(singleInstance) {}
  ~CServerStartup() { Stop(); }
  CServerStartup(const CServerStartup&) = delete;
  CServerStartup& operator=(const CServerStartup&) = delete;

  // True when every service runs; false after the failure's box was shown.
  bool Start();
  // Stops what runs; harmless when nothing does, and when called twice.
  void Stop();

  // Why the last start ended: the text of its box.
  const std::string& LastFailure() const { return m_lastFailure; }
  // A warning from a start that went on (the log folder could not be made), else "".
  const std::string& StartWarning() const { return m_startWarning; }
  // How many reversal store changes the last stop could not write (0: all were written).
  size_t UnwrittenReversals() const { return m_unwrittenReversals; }

private:
  bool Fail(const std::string& text, unsigned boxType);
  bool TakeFolderLock();
  bool LoadSettings();

  const bool m_singleInstance;
  platform::CInstanceLock m_instanceLock;
  platform::CInstanceLock m_folderLock;
  bool m_started = false;  // past the locks: the log is ours
  bool m_cryptoStarted = false;
  bool m_storeOpened = false;
  bool m_sspiStarted = false;
  size_t m_unwrittenReversals = 0;
  std::string m_lastFailure;
  std::string m_startWarning;
};
