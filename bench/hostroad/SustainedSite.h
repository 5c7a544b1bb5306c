// The site of the sustained host-road run: the real lane-server program and the datawire-sim
// program as child processes of the benchmark, each in a process of its own, on a temporary
// working folder set up as a site is (tessgate.ini, MerchantParams.dat naming the simulator's two
// hosts, the simulator's CA file). Everything listens on 127.0.0.1 on ports the system picks.
// The server's CPU time is read from /proc; the simulator's own time per transaction from its
// control channel.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "tests/support/ChildProcess.h"

namespace bench {

class CSustainedSite {
public:
  CSustainedSite();
  ~CSustainedSite();
  CSustainedSite(const CSustainedSite&) = delete;
  CSustainedSite& operator=(const CSustainedSite&) = delete;

  // Simulator, site files, server; false with the reason in *error.
  bool Start(std::string* error);
  int LanePort() const { return m_lanePort; }
  // The server process's user plus system CPU time so far, in seconds (-1 when unreadable).
  double ServerCpuSeconds() const;
  // The simulator's own time per answered transaction in ms, by the invoice the host message
  // carries in field 15.
  std::map<std::string, double> SimMillisByInvoice();

private:
  std::filesystem::path m_folder;
  testsupport::CChild m_sim;
  testsupport::CChild m_server;
  int m_controlPort = -1;
  int m_lanePort = -1;
};

}  // namespace bench
