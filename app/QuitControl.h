// CQuitControl: one stop at a time. The program ends only from its main event loop, never from
// inside an operation that is under way. A stop signal (SIGINT, SIGTERM) or Request only asks for
// the end: the operations under way (a start or stop of the interfaces, a modal dialog, a box, a
// parameter download) are told, innermost first, to finish at once (a box is answered with its
// default button, a dialog is closed as cancelled, a download is stopped through its stop event)
// and then finish as they would. Nothing starts after the request: a dialog that would open is not
// shown, a box is answered with its default button at once (and written to standard error), and
// the start of the interfaces stops before its next step. Once no operation is under way, the
// ordered stop of the interfaces runs once (unless they are stopped already) and the program ends.
//
// The window's thread owns it and calls everything here; only the signal handler, which sets the
// lock-free request flag, runs elsewhere. The program makes one (Current() finds it); without
// one, operations run as they always would.
#pragma once

#include <QDialog>
#include <QObject>
#include <QTimer>
#include <functional>
#include <vector>

#include "app/control/QuitRequest.h"

class CQVTView;

class CQuitControl : public QObject {
public:
  // view: the traffic view whose interfaces the ordered stop stops (null while there is none);
  // end: what ends the program after that stop (QCoreApplication::exit(0) for the program).
  CQuitControl(std::function<CQVTView*()> view, std::function<void()> end);
  ~CQuitControl() override;
  CQuitControl(const CQuitControl&) = delete;
  CQuitControl& operator=(const CQuitControl&) = delete;

  static CQuitControl* Current();

  // SIGINT and SIGTERM ask for the end from now on (the previous handlers come back with the
  // destruction); the window's thread takes up the request within 100 ms.
  void WatchStopSignals();
  // Asks for the end (as a stop signal does) and takes the request up at once.
  void Request();
  bool IsRequested() const { return m_request.IsRequested(); }
  const CQuitRequest& QuitRequest() const { return m_request; }
  // The ordered stop has run and the program's end was called.
  bool HasEnded() const { return m_ended; }

  // An operation under way for its lifetime. onQuit (may be empty) makes it finish at once; it
  // runs on the window's thread when the end is asked for while the operation is under way.
  class CScope {
  public:
    explicit CScope(std::function<void()> onQuit = {});
    ~CScope();
    CScope(const CScope&) = delete;
    CScope& operator=(const CScope&) = delete;

  private:
    friend class CQuitControl;
    CQuitControl* m_owner;
    std::function<void()> m_onQuit;
  };

  // Shows the modal dialog as an operation under way: closed as cancelled when the end is asked
  // for, and not shown at all (Rejected) after it.
  static int ExecDialog(QDialog& dialog);

private:
  // Takes up a request that has come (from Request or a signal) and not yet been taken up.
  void TakeUpRequest();
  // Posts the ordered stop and the end to the main event loop once no operation is under way.
  void FinishWhenIdle();
  void Finish();

  std::function<CQVTView*()> m_view;
  std::function<void()> m_end;
  CQuitRequest m_request;
  std::vector<CScope*> m_scopes;  // innermost last
  QTimer m_signalWatch;
  bool m_watchingSignals = false;
  bool m_takenUp = false;
  bool m_finishing = false;
  bool m_ended = false;
};

// True once the program was asked to end (false when there is no CQuitControl).
bool IsQuitRequested();
