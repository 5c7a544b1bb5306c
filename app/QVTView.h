// CQVTView: the main window's traffic view and the owner of every interface of the server. It
// shows time-stamped traffic lines (newest on top, at most 50, cut back to the newest 25), keeps
// the window title up to date every 500 ms with the queued requests and connected lanes, and
// starts and stops the interfaces (through CInterfaceControl, the order the headless program
// shares) behind the wait dialog. Worker threads reach it only through PostTrafficMessage, a
// queued call to the view that is dropped once the view is gone.
#pragma once

#include <QPointer>
#include <QTimer>
#include <QTreeWidget>
#include <string>
#include <vector>

#include "app/control/InterfaceControl.h"

class CQVTView : public QTreeWidget {
  Q_OBJECT
public:
  explicit CQVTView(QWidget* parent = nullptr);
  ~CQVTView() override;

  // From any thread: the traffic message (TrafficMessages.h) reaches the view on its own thread,
  // or nowhere when there is no view.
  static void PostTrafficMessage(int message);

  // Both are operations under way for CQuitControl: a stop signal meanwhile only asks for the
  // end, and a start asked to end starts nothing more.
  void StartInterfaces();
  void StopInterfaces();
  // The frame's close request: 1 keeps the program running (lanes connected and the user said
  // No); 0 once every interface has stopped.
  int ConfirmStop();
  void UpdateStatusTitle();
  void AddTrafficLine(const QString& text);
  void ShowOffline();
  // The Setup dialog; a restart of the interfaces after it unless the program is ending.
  void OnMerchantParameters();

  CInterfaceControl& Control() { return m_control; }
  bool IsStatusTimerRunning() const { return m_statusTimer.isActive(); }
  // Every message the wait dialog showed, oldest first (what a person saw during starts and stops).
  const std::vector<std::string>& WaitMessages() const { return m_waitMessages; }

signals:
  // After every start attempt (the window uses it in tests and for the first show).
  void interfacesStarted(bool running);
  // Each step a start or stop shows in its wait dialog, as it begins.
  void waitMessage(const QString& text);

protected:
  void showEvent(QShowEvent* event) override;

private:
  void HandleTrafficMessage(int message);
  friend class CViewProgress;

  CInterfaceControl m_control;
  QTimer m_statusTimer;
  bool m_initialUpdateDone = false;
  std::vector<std::string> m_waitMessages;
};
