// lane-server: the Tessgate server without the desktop window: lanes on the lane port,
// transactions to the ValueLink host over Datawire (parameters 7 and 8 of MerchantParams.dat in
// the working folder for discovery, or the [datawire] hosts with parameter 11 "Y") or the dial
// backup. It starts and stops as the window does (CServerStartup, CInterfaceControl); its boxes
// go to standard error. One server per working folder: a second one on the same folder ends at
// once with exit status 1, naming the process that holds it. A stop whose last write of the
// reversal store failed ends with exit status 1 too (the log and standard error say how many
// changes were not written).
// Usage: lane-server [--workdir FOLDER]   (reads FOLDER/tessgate.ini; stops on SIGTERM or SIGINT)
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/lane-server/LaneServerStack.h"
#include "core/Logger.h"
#include "platform/Files.h"

namespace {

void PrintUsage(std::FILE* to, const char* program) {
  std::fprintf(to,
               "usage: %s [--workdir FOLDER]\n"
               "Runs the Tessgate lane server in FOLDER (default: the current folder), which holds its\n"
               "tessgate.ini, merchant parameters, STAN file, reversal store and CORVANE_LOGS. Prints\n"
               "\"listening on port N\" once lanes can connect; SIGTERM or SIGINT stops it in order.\n",
               program);
}

}  // namespace

int main(int argc, char** argv) {
  std::string workdir = ".";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--workdir") == 0 && i + 1 < argc) {
      workdir = argv[++i];
    } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      PrintUsage(stdout, argv[0]);
      return 0;
    } else {
      PrintUsage(stderr, argv[0]);
      return 2;
    }
  }
  platform::SetWorkFolder(workdir);

  // Signals are taken synchronously below, so block them before any thread starts.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  int status = 0;
  {
    CLaneServerStack stack;
    std::string error;
    if (!stack.Start(&error)) {
      // The reason was shown as a box on standard error already.
      std::fprintf(stderr, "lane-server: not started in %s\n", platform::GetWorkFolder().c_str());
      status = 1;
    } else {
      std::printf("listening on port %d\n", stack.GetPort());
      std::fflush(stdout);
      int signal = 0;
      sigwait(&stopSignals, &signal);
      stack.Stop();
      // The store's last write failed: logged and printed already; the exit status tells it too.
      if (stack.UnwrittenReversals() != 0) status = 1;
    }
  }
  GetLogger()->Stop();
  return status;
}
