/*
 * Shows message boxes as Qt dialogs and waits for events without freezing the window. With no
 * application object a box gets its default answer; on the offscreen platform that answer is also
 * written to standard error; on the window thread the box runs directly, and from another thread
 * it is queued there while the caller blocks. PumpWait polls its events and runs the Qt event loop
 * for about 5 ms between polls, which also lets a worker's box appear while the window thread
 * waits for that worker.
 */
#include "app/QtServices.h"

#include <QApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QThread>
#include <QTimer>
#include <cstdio>
#include <vector>

#include "platform/Event.h"

namespace {

const char* AnswerName(int answer) {
  switch (answer) {
    case platform::IDOK:
      return "OK";
    case platform::IDCANCEL:
      return "Cancel";
    case platform::IDABORT:
      return "Abort";
    case platform::IDRETRY:
      return "Retry";
    case platform::IDIGNORE:
      return "Ignore";
    case platform::IDYES:
      return "Yes";
    case platform::IDNO:
      return "No";
    default:
      return "none";
  }
}

int AnswerUnseen(const std::string& text, unsigned type) {
  const int answer = platform::DefaultAnswer(type);
  std::fprintf(stderr, "[%s] %s\n[%s] answered: %s\n", platform::kMessageBoxTitle, text.c_str(),
               platform::kMessageBoxTitle, AnswerName(answer));
  std::fflush(stderr);
  return answer;
}

QString BoxText(const std::string& text) {
  // The texts separate lines with CR LF or a lone CR.
  QString result = QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
  // CR LF goes first: "A\r\nB" becomes "A\nB", while replacing the lone CR first would leave two
  // line breaks.
  result.replace("\r\n", "\n");
  result.replace('\r', '\n');
  return result;
}

int Answer(QMessageBox::StandardButton button) {
  switch (button) {
    case QMessageBox::Ok:
      return platform::IDOK;
    case QMessageBox::Cancel:
      return platform::IDCANCEL;
    case QMessageBox::Abort:
      return platform::IDABORT;
    case QMessageBox::Retry:
      return platform::IDRETRY;
    case QMessageBox::Ignore:
      return platform::IDIGNORE;
    case QMessageBox::Yes:
      return platform::IDYES;
    case QMessageBox::No:
      return platform::IDNO;
    default:
      return platform::IDCANCEL;
  }
}

}  // namespace

int CQtMessageBoxService::ShowOnWindowThread(const std::string& text, unsigned type) {
  using Button = QMessageBox::StandardButton;
  // The order matters, because the default-button number below is an index into this list.
  std::vector<Button> buttons;
  switch (type & platform::MB_TYPEMASK) {
    case platform::MB_OKCANCEL:
      buttons = {Button::Ok, Button::Cancel};
      break;
    case platform::MB_ABORTRETRYIGNORE:
      buttons = {Button::Abort, Button::Retry, Button::Ignore};
      break;
    case platform::MB_YESNOCANCEL:
      buttons = {Button::Yes, Button::No, Button::Cancel};
      break;
    case platform::MB_YESNO:
      buttons = {Button::Yes, Button::No};
      break;
    case platform::MB_RETRYCANCEL:
      buttons = {Button::Retry, Button::Cancel};
      break;
    default:
      buttons = {Button::Ok};
  }
  QMessageBox box;
  box.setWindowTitle(platform::kMessageBoxTitle);
  box.setText(BoxText(text));
  switch (type & platform::MB_ICONMASK) {
    case platform::MB_ICONHAND:
      box.setIcon(QMessageBox::Critical);
      break;
    case platform::MB_ICONQUESTION:
      box.setIcon(QMessageBox::Question);
      break;
    case platform::MB_ICONEXCLAMATION:
      box.setIcon(QMessageBox::Warning);
      break;
    case platform::MB_ICONASTERISK:
      box.setIcon(QMessageBox::Information);
      break;
    default:
      break;
  }
  QMessageBox::StandardButtons all;
  for (Button b : buttons) all |= b;
  box.setStandardButtons(all);
  // The shift turns the default-button bits into an index. For MB_YESNO, 1 picks No, while 2 is
  // past the two buttons and falls back to Yes.
  const unsigned def = (type & platform::MB_DEFMASK) >> 8;
  box.setDefaultButton(buttons[def < buttons.size() ? def : 0]);
  const int result = box.exec();
  return Answer(static_cast<Button>(result));
}

bool CQtMessageBoxService::BoxesAreSeen() { return QGuiApplication::platformName() != "offscreen"; }

int CQtMessageBoxService::Show(const std::string& text, unsigned type, unsigned /*helpId*/) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return platform::DefaultAnswer(type);
  // On the offscreen platform nobody sees a box: it goes to standard error with the answer it
  // gets, its default button's, so nothing waits for a click that cannot come.
  if (!BoxesAreSeen()) return AnswerUnseen(text, type);
  // A blocking queued call to the caller's own thread would deadlock, so the window thread shows
  // the box directly.
  if (QThread::currentThread() == app->thread()) return ShowOnWindowThread(text, type);
  // Stands if the queued call does not run. The lambda can refer to these locals because this
  // thread blocks until it is done.
  int answer = platform::DefaultAnswer(type);
  QMetaObject::invokeMethod(
      app, [&answer, &text, type] { answer = ShowOnWindowThread(text, type); }, Qt::BlockingQueuedConnection);
  return answer;
}

// With no application object there is nothing to connect to: m_quitting stays false and PumpWait
// ends only through its events.
CQtMessagePump::CQtMessagePump() {
  platform::SetThreadMessagePump(this);
  if (QCoreApplication* app = QCoreApplication::instance())
    m_quitConnection = QObject::connect(app, &QCoreApplication::aboutToQuit, [this] { m_quitting.store(true); });
}

// The aboutToQuit lambda holds this pointer, so it is disconnected before the object goes.
CQtMessagePump::~CQtMessagePump() {
  QObject::disconnect(m_quitConnection);
  platform::SetThreadMessagePump(nullptr);
}

int CQtMessagePump::PumpWait(size_t count, platform::CEvent* const* handles) {
  std::vector<platform::CEvent*> events(handles, handles + count);
  for (;;) {
    // The events are looked at before the quit flag, so one that is already set wins over
    // quitting. The zero timeout keeps the poll from blocking the event loop.
    const int index = platform::WaitForAny(events, 0);
    if (index != platform::WAIT_TIMEOUT) return index;
    if (m_quitting.load()) return -1;
    PumpFor(5);
  }
}

// The nested loop delivers whatever events are pending, so slots can run inside the wait and
// callers must expect their state to change meanwhile.
void PumpFor(unsigned milliseconds) {
  if (!QCoreApplication::instance()) {
    QThread::msleep(milliseconds);
    return;
  }
  QEventLoop loop;
  QTimer::singleShot(static_cast<int>(milliseconds), &loop, &QEventLoop::quit);
  loop.exec();
}
