// CMainFrame: the program's main window around the traffic view, with its menu (File, Setup,
// Help), toolbar, status bar and tray icon. Its close button and Alt+F4 do nothing: File, Exit
// asks the view first, which may ask the user and then stops every interface. When merchant
// parameter 13 says so (and the desktop has a tray), minimising hides the window and a double
// click on the tray icon brings it back.
#pragma once

#include <QMainWindow>
#include <QSystemTrayIcon>

#include "app/TessgateDoc.h"

class CQVTView;
class QAction;

class CMainFrame : public QMainWindow {
  Q_OBJECT
public:
  explicit CMainFrame(QWidget* parent = nullptr);
  ~CMainFrame() override;

  CQVTView* View() const { return m_view; }
  QSystemTrayIcon* TrayIcon() const { return m_tray; }
  QAction* ExitAction() const { return m_exit; }
  QAction* SetupAction() const { return m_setup; }
  QAction* AboutAction() const { return m_about; }

  // File, Exit: the view confirms and stops the interfaces, then the window closes. False when
  // the close was refused (the window and the tray icon stay).
  bool OnClose();
  // File, Exit closed the window (not a stop signal, which ends the program without it).
  bool ClosedFromMenu() const { return m_closeAccepted; }
  // The tray icon's activation (a double click restores the window when parameter 13 is "Y").
  void OnTrayActivated(QSystemTrayIcon::ActivationReason reason);

protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;

private:
  static bool GoToTrayWhenMinimised();

  CTessgateDoc m_document;
  CQVTView* m_view = nullptr;
  QSystemTrayIcon* m_tray = nullptr;
  QAction* m_exit = nullptr;
  QAction* m_setup = nullptr;
  QAction* m_about = nullptr;
  bool m_closeAccepted = false;
};
