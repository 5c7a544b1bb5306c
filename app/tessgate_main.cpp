// tessgate: the desktop program. Usage: tessgate [WORKING_FOLDER]  (default: the current folder;
// it reads tessgate.ini there). Without a display it runs on Qt's offscreen platform.
#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/TessgateApp.h"
#include "core/Logger.h"

int main(int argc, char** argv) {
  QApplication qtApp(argc, argv);
  qtApp.setApplicationName("Tessgate");
  qtApp.setOrganizationName("Corvane Applications");
  const QStringList arguments = qtApp.arguments();
  const std::string workFolder = arguments.size() > 1 ? arguments.at(1).toStdString() : ".";
  int status = 1;
  {
    CTessgateApp app;
    if (app.InitInstance(workFolder)) status = qtApp.exec();
    app.ExitInstance();
  }
  GetLogger()->Stop();
  return status;
}
