// lane-server: the lane server without the desktop shell: lanes on the lane port, transactions
// to the ValueLink host over Datawire (parameters 7 and 8 of MerchantParams.dat in the working
// folder for discovery, or the [datawire] hosts with parameter 11 "Y"). With the datawire-sim
// program as the host, a lane integrator can try the whole road.
// Usage: lane-server --workdir DIR   (reads DIR/tessgate.ini; stops on SIGTERM or SIGINT)
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/lane-server/LaneServerStack.h"
#include "core/Logger.h"
#include "platform/Files.h"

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
      std::fprintf(stderr, "lane-server: %s\n", error.c_str());
      status = 1;
    } else {
      if (!error.empty()) std::fprintf(stderr, "lane-server: %s\n", error.c_str());
      std::printf("listening on port %d\n", stack.GetPort());
      std::fflush(stdout);
      int signal = 0;
      sigwait(&stopSignals, &signal);
      stack.Stop();
      WriteLog(GetLogger(), "Server Shutdown");
    }
  }
  GetLogger()->Stop();
  return status;
}
