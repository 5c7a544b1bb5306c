// The two platform hooks the desktop program installs on its window thread: message boxes shown
// as Qt dialogs (a worker thread's box is shown on the window thread and the worker waits for
// the answer), and PumpWait on the window thread, which keeps the Qt event loop running while it
// waits for a worker's event.
#pragma once

#include <QMetaObject>
#include <atomic>

#include "platform/MessageBox.h"
#include "platform/MessagePump.h"

class CQtMessageBoxService : public platform::IMessageBoxService {
public:
  int Show(const std::string& text, unsigned type, unsigned helpId) override;
  // False on the offscreen platform, where nobody sees a box (Show writes it to standard error).
  static bool BoxesAreSeen();

private:
  static int ShowOnWindowThread(const std::string& text, unsigned type);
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
