// CTessgateApp: the desktop program's start and end. InitInstance runs the server's one start
// (CServerStartup, with the single-instance lock "TessgateTcp": one window per user session, one
// server per working folder) and shows the main window, whose view then starts the interfaces.
// ExitInstance closes the window and releases the same in reverse.
#pragma once

#include <memory>
#include <string>

#include "app/control/ServerStartup.h"
#include "core/ProgramIdentity.h"

class CMainFrame;
class CQtMessageBoxService;
class CQtMessagePump;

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
  // 1 when the reversal store's last write failed at the stop (a box tells it when File, Exit
  // ended the program on a screen), else 0.
  int ExitInstance();
  CMainFrame* MainFrame() const { return m_frame.get(); }

private:
  CServerStartup m_startup{true};
  std::unique_ptr<CQtMessageBoxService> m_boxes;
  std::unique_ptr<CQtMessagePump> m_pump;
  std::unique_ptr<CMainFrame> m_frame;
};
