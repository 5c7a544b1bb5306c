// CMainFrame: the program's main window around the traffic view, with its menu (File, Setup,
// Help), toolbar, status bar (its idle text "Ready" back whenever no prompt shows) and tray icon.
// Its caption has no close button and Alt+F4 does nothing: File, Exit asks the view first, which
// may ask the user and then stops every interface. When merchant parameter 13 says so (and the
// desktop has a tray), minimising hides the window and a double click on the tray icon brings it
// back.
#pragma once

#include <QMainWindow>
#include <QSystemTrayIcon>

#include "app/TessgateDoc.h"

class CQVTView;
class QAction;

// The status bar's text while no menu item or button shows its prompt.
inline constexpr char kIdlePrompt[] = "Ready";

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

  // The status bar's idle text.
  void ShowIdlePrompt();

protected:
  bool event(QEvent* event) override;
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
