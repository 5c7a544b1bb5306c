// portal-download: downloads the merchant parameters from the portal named in the working
// folder's tessgate.ini ([portal] primary_server, secondary_server, device_id, machine_id) and
// stores them for the server's next start.
// Usage: portal-download [--workdir DIR]
// Prints the outcome; the exit status is 0 when a new set was stored, 1 when the download
// failed, 2 for a usage error.
#include <cstdio>
#include <cstring>
#include <string>

#include "app/portal-download/PortalDownload.h"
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
  const CPortalDownloadOutcome outcome = RunPortalDownload();
  GetLogger()->Stop();
  std::printf("%s\n", outcome.text.c_str());
  return outcome.stored ? 0 : 1;
}
