// Common set-up of the fuzz targets: run in a fresh empty working folder (removed at exit, with
// what the run put there) so nothing lands in the source tree, with the program's logger
// stopped, so a log line costs nothing and nothing queues up over millions of runs.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/Logger.h"

inline void PrepareFuzzTarget() {
  static std::string folder = "/tmp/tessgate-fuzz-XXXXXX";
  if (::mkdtemp(folder.data()) != nullptr && ::chdir(folder.c_str()) == 0)
    ::atexit([] { std::filesystem::remove_all(folder); });
  GetLogger()->Stop();
}
