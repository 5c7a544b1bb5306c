#include "app/QtServices.h"

#include <QApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <cstdio>
#include <vector>

#include "app/QuitControl.h"
#include "platform/Event.h"

namespace {

QString BoxText(const std::string& text) {
  // The texts separate lines with CR LF or a lone CR.
  QString result = QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
  result.replace("\r\n", "\n");
  result.replace('\r', '\n');
  return result;
}

// The buttons a box can have: Qt's, the answer they give, the name printed for it.
struct ButtonRow {
  QMessageBox::StandardButton button;
  int answer;
  const char* name;
};
constexpr ButtonRow kButtonRows[] = {
    {QMessageBox::Ok, platform::IDOK, "OK"},
    {QMessageBox::Cancel, platform::IDCANCEL, "Cancel"},
    {QMessageBox::Abort, platform::IDABORT, "Abort"},
    {QMessageBox::Retry, platform::IDRETRY, "Retry"},
    {QMessageBox::Ignore, platform::IDIGNORE, "Ignore"},
    {QMessageBox::Yes, platform::IDYES, "Yes"},
    {QMessageBox::No, platform::IDNO, "No"},
};

int Answer(QMessageBox::StandardButton button) {
  for (const ButtonRow& row : kButtonRows)
    if (row.button == button) return row.answer;
  return platform::IDCANCEL;
}

const char* AnswerName(int answer) {
  for (const ButtonRow& row : kButtonRows)
    if (row.answer == answer) return row.name;
  return "?";
}

}  // namespace

int CQtMessageBoxService::AnswerOnStandardError(const std::string& text, unsigned type) {
  const int answer = platform::DefaultAnswer(type);
  const QByteArray lines = BoxText(text).toLocal8Bit();
  std::fprintf(stderr, "[%s] %s\n[%s] answered: %s\n", platform::kMessageBoxTitle, lines.constData(),
               platform::kMessageBoxTitle, AnswerName(answer));
  std::fflush(stderr);
  return answer;
}

int CQtMessageBoxService::ShowOnWindowThread(const std::string& text, unsigned type) {
  // So is every box once the program is asked to end.
  if (IsQuitRequested()) return AnswerOnStandardError(text, type);
  using Button = QMessageBox::StandardButton;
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
  const unsigned def = (type & platform::MB_DEFMASK) >> 8;
  box.setDefaultButton(buttons[def < buttons.size() ? def : 0]);
  // Asked to end while the box is open: it is answered with its default button.
  CQuitControl::CScope open([&box] {
    if (QPushButton* button = box.defaultButton()) button->click();
  });
  const int result = box.exec();
  return Answer(static_cast<Button>(result));
}

bool CQtMessageBoxService::BoxesAreSeen() { return QGuiApplication::platformName() != "offscreen"; }

int CQtMessageBoxService::Show(const std::string& text, unsigned type, unsigned /*helpId*/) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return platform::DefaultAnswer(type);
  // On the offscreen platform nobody sees a box: it goes to standard error with the answer it
  // gets, its default button's, so nothing waits for a click that cannot come.
  if (!BoxesAreSeen() && !m_showWithoutScreen) return AnswerOnStandardError(text, type);
  if (QThread::currentThread() == app->thread()) return ShowOnWindowThread(text, type);
  int answer = platform::DefaultAnswer(type);
  QMetaObject::invokeMethod(
      app, [&answer, &text, type] { answer = ShowOnWindowThread(text, type); }, Qt::BlockingQueuedConnection);
  return answer;
}

CQtMessagePump::CQtMessagePump() {
  platform::SetThreadMessagePump(this);
  if (QCoreApplication* app = QCoreApplication::instance())
    m_quitConnection = QObject::connect(app, &QCoreApplication::aboutToQuit, [this] { m_quitting.store(true); });
}

CQtMessagePump::~CQtMessagePump() {
  QObject::disconnect(m_quitConnection);
  platform::SetThreadMessagePump(nullptr);
}

int CQtMessagePump::PumpWait(size_t count, platform::CEvent* const* handles) {
  std::vector<platform::CEvent*> events(handles, handles + count);
  for (;;) {
    const int index = platform::WaitForAny(events, 0);
    if (index != platform::WAIT_TIMEOUT) return index;
    if (m_quitting.load()) return -1;
    PumpFor(5);
  }
}

void PumpFor(unsigned milliseconds) {
  if (!QCoreApplication::instance()) {
    QThread::msleep(milliseconds);
    return;
  }
  QEventLoop loop;
  QTimer::singleShot(static_cast<int>(milliseconds), &loop, &QEventLoop::quit);
  loop.exec();
}
