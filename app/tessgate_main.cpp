// tessgate: the desktop program. Usage: tessgate [WORKING_FOLDER]  (default: the current folder;
// it reads tessgate.ini there). Without a display it runs on Qt's offscreen platform.
// SIGINT and SIGTERM (Ctrl-C, a service stop, run.sh) end it as File, Exit does, without the
// question: every interface stops in order, then the window closes.
#include <QApplication>
#include <QTimer>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/MainFrame.h"
#include "app/QVTView.h"
#include "app/TessgateApp.h"
#include "core/Logger.h"

namespace {

std::atomic<bool> g_stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void OnStopSignal(int) { g_stopRequested.store(true); }

}  // namespace

int main(int argc, char** argv) {
  QApplication qtApp(argc, argv);
  qtApp.setApplicationName("Tessgate");
  qtApp.setOrganizationName("Corvane Applications");
  const QStringList arguments = qtApp.arguments();
  const std::string workFolder = arguments.size() > 1 ? arguments.at(1).toStdString() : ".";
  int status = 1;
  {
    CTessgateApp app;
    std::signal(SIGINT, OnStopSignal);
    std::signal(SIGTERM, OnStopSignal);
    // A signal handler may only set the flag; the window's thread looks at it.
    QTimer stopWatch;
    QObject::connect(&stopWatch, &QTimer::timeout, [&] {
      if (!g_stopRequested.load()) return;
      stopWatch.stop();
      if (CMainFrame* frame = app.MainFrame(); frame != nullptr && frame->View() != nullptr) {
        frame->View()->StopInterfaces();
      }
      QCoreApplication::exit(0);  // quit() would ask the window, which closes only from File, Exit
    });
    stopWatch.start(100);
    if (app.InitInstance(workFolder)) status = qtApp.exec();
    app.ExitInstance();
  }
  GetLogger()->Stop();
  return status;
}
