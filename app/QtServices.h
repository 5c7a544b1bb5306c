// The two platform hooks the desktop program installs on its window thread: message boxes shown
// as Qt dialogs (a worker thread's box is shown on the window thread and the worker waits for
// the answer), and PumpWait on the window thread, which keeps the Qt event loop running while it
// waits for a worker's event.
#pragma once

#include <QMetaObject>
#include <atomic>

#include "platform/MessageBox.h"
#include "platform/MessagePump.h"

// A box open when the program is asked to end is answered with its default button, and once the
// end is asked for every box is answered so at once, and written to standard error as below.
// On a platform without a screen (offscreen) nobody could answer: there every box is written to
// standard error, with the answer it got, and answered at once with its default button.
class CQtMessageBoxService : public platform::IMessageBoxService {
public:
  // showWithoutScreen: show the boxes as dialogs on the offscreen platform too (for tests that
  // answer them there).
  explicit CQtMessageBoxService(bool showWithoutScreen = false) : m_showWithoutScreen(showWithoutScreen) {}
  int Show(const std::string& text, unsigned type, unsigned helpId) override;
  // False on the offscreen platform, where nobody sees a box (Show writes it to standard error).
  static bool BoxesAreSeen();

  // Writes the box and its default answer to standard error and returns that answer.
  static int AnswerOnStandardError(const std::string& text, unsigned type);

private:
  static int ShowOnWindowThread(const std::string& text, unsigned type);

  const bool m_showWithoutScreen;
};

class CQtMessagePump : public platform::IThreadMessagePump {
public:
  // Installs itself on the calling thread (the window thread) for its lifetime.
  CQtMessagePump();
  ~CQtMessagePump() override;
  int PumpWait(size_t count, platform::CEvent* const* handles) override;

private:
  std::atomic<bool> m_quitting{false};
  QMetaObject::Connection m_quitConnection;
};

// Keeps the window thread's events moving for the time (a wait of the start and stop steps).
void PumpFor(unsigned milliseconds);
