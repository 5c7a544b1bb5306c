// tessgate-server: runs the server headless in a working folder until SIGINT or SIGTERM.
// Usage: tessgate-server --workdir DIR
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/Logger.h"
#include "platform/Files.h"
#include "platform/Settings.h"

int main(int argc, char** argv) {
  std::string workdir = ".";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--workdir") == 0 && i + 1 < argc) {
      workdir = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--workdir DIR]\n", argv[0]);
      return 2;
    }
  }
  platform::SetWorkFolder(workdir);

  std::string error;
  if (!platform::GetSettings().LoadFile(platform::kSettingsFileName, &error)) {
    std::fprintf(stderr, "tessgate: %s\n", error.c_str());
    return 1;
  }

  // Signals are taken synchronously below, so block them before any thread starts.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  if (!platform::CreateFolder("CORVANE_LOGS"))
    std::fprintf(stderr, "Unable to create Log Directory - logging disabled!\n");
  WriteLog(GetLogger(), "Server Startup %s", "VL 5.04");
  std::printf("Tessgate VL 5.04 running in %s (no interfaces yet); stop with Ctrl-C\n", workdir.c_str());
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stopSignals, &signal);
  WriteLog(GetLogger(), "Server Shutdown");
  GetLogger()->Stop();
  return 0;
}
