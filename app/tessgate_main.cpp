// tessgate: the desktop program. Usage: tessgate [--workdir FOLDER | FOLDER]  (default: the current
// folder; it reads tessgate.ini there). Without a display it runs on Qt's offscreen platform.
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
#include "core/ProgramIdentity.h"

namespace {

std::atomic<bool> g_stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void OnStopSignal(int) { g_stopRequested.store(true); }

}  // namespace

int main(int argc, char** argv) {
  QApplication qtApp(argc, argv);
  qtApp.setApplicationName(kApplicationTitle);
  qtApp.setOrganizationName(kRegistryKeyName);
  // Qt has taken its own options (-platform and the like) out of the list already.
  const QStringList arguments = qtApp.arguments();
  std::string workFolder = ".";
  for (qsizetype i = 1; i < arguments.size(); ++i) {
    const QString& argument = arguments.at(i);
    if (argument == "--help" || argument == "-h") {
      std::printf(
          "usage: %s [--workdir FOLDER | FOLDER]\n"
          "Runs the Tessgate server with its window in FOLDER (default: the current folder), which holds\n"
          "its tessgate.ini, merchant parameters, STAN file, reversal store and CORVANE_LOGS.\n"
          "SIGTERM or SIGINT stops it in order, as File, Exit does.\n",
          argv[0]);
      return 0;
    }
    if (argument == "--workdir" && i + 1 < arguments.size()) {
      workFolder = arguments.at(++i).toStdString();
    } else if (!argument.startsWith('-') && i == arguments.size() - 1) {
      workFolder = argument.toStdString();
    } else {
      std::fprintf(stderr, "usage: %s [--workdir FOLDER | FOLDER]\n", argv[0]);
      return 2;
    }
  }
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
    if (app.ExitInstance() != 0 && status == 0) status = 1;  // the reversal store's last write failed
  }
  GetLogger()->Stop();
  return status;
}
