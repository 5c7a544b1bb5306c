// CTessgateApp: the desktop program's start and end. InitInstance makes sure only one copy runs
// (the lock "TessgateTcp"), reads tessgate.ini in the working folder, makes the log folder,
// loads the merchant parameters, starts the crypto service and the TLS layer, and shows the main
// window, whose view then starts the interfaces. ExitInstance releases the same in reverse.
#pragma once

#include <memory>
#include <string>

#include "platform/InstanceLock.h"

class CMainFrame;
class CQtMessageBoxService;
class CQtMessagePump;

inline constexpr char kInstanceLockName[] = "TessgateTcp";

class CTessgateApp {
public:
  CTessgateApp();
  ~CTessgateApp();
  CTessgateApp(const CTessgateApp&) = delete;
  CTessgateApp& operator=(const CTessgateApp&) = delete;

  // installQtBoxes: message boxes as Qt dialogs (the program); tests keep their scripted ones.
  // False when the program must end (its box was shown).
  bool InitInstance(const std::string& workFolder, bool installQtBoxes = true);
  // Releases what InitInstance took. "Server Shutdown . . ." is logged only by a copy that ran.
  int ExitInstance();
  CMainFrame* MainFrame() const { return m_frame.get(); }

private:
  platform::CInstanceLock m_instanceLock;
  std::unique_ptr<CQtMessageBoxService> m_boxes;
  std::unique_ptr<CQtMessagePump> m_pump;
  std::unique_ptr<CMainFrame> m_frame;
  bool m_cryptoStarted = false;
  bool m_sspiStarted = false;
  bool m_started = false;
};
