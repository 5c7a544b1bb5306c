// portal-sim: a parameter portal on 127.0.0.1 for setting up a site or driving a download by
// hand. It writes the test CA for [tls] ca_file, prints the port it listens on, serves one
// download after another with the chosen values (and fault), and prints what each client sent.
// Ends on SIGINT or SIGTERM, or after --connections exchanges (exit status 1 when any request
// was not as it should be). See tools/portalsim/README.md.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tools/portalsim/PortalSimCommandLine.h"
#include "tools/portalsim/PortalSimulator.h"

namespace {

bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  return static_cast<bool>(file.flush());
}

}  // namespace

int main(int argc, char** argv) {
  using namespace portalsim;
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "-h")) {
    std::fputs(PortalSimUsage().c_str(), stdout);
    return 0;
  }
  CPortalSimCommandLine line;
  std::string error;
  if (!ParsePortalSimCommandLine(arguments, &line, &error)) {
    std::fprintf(stderr, "portal-sim: %s\n%s", error.c_str(), PortalSimUsage().c_str());
    return 2;
  }

  // Signals are taken synchronously below, so block them before the server's thread starts.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  CPortalSimulator simulator(line.options);
  simulator.SetValues(line.values);
  simulator.SetFault(line.fault);
  if (!WriteText(line.caOut, simulator.CaChainPem())) {
    std::fprintf(stderr, "portal-sim: cannot write %s\n", line.caOut.c_str());
    return 1;
  }
  if (!simulator.Start(&error)) {
    std::fprintf(stderr, "portal-sim: %s\n", error.c_str());
    return 1;
  }
  if (!line.portFile.empty() && !WriteText(line.portFile, std::to_string(simulator.Port()) + "\n")) {
    std::fprintf(stderr, "portal-sim: cannot write %s\n", line.portFile.c_str());
    return 1;
  }
  std::printf("portal-sim listening on 127.0.0.1:%u (fault: %s)\n", simulator.Port(), FaultName(line.fault.kind));
  std::fflush(stdout);

  // Reports exchanges as they complete; a signal ends the wait between two reports, and what
  // completed by then is still reported.
  size_t reported = 0;
  bool allAsExpected = true;
  auto report = [&] {
    const std::vector<CPortalExchange> exchanges = simulator.Exchanges();
    for (; reported < exchanges.size(); ++reported) {
      const CPortalExchange& exchange = exchanges[reported];
      allAsExpected = allAsExpected && exchange.handshakeDone && exchange.mismatches.empty();
      std::fputs(DescribeExchange(reported + 1, exchange).c_str(), stdout);
    }
    std::fflush(stdout);
  };
  const timespec slice{0, 200 * 1000 * 1000};
  while (line.connections == 0 || reported < static_cast<size_t>(line.connections)) {
    if (sigtimedwait(&stopSignals, nullptr, &slice) > 0) break;
    report();
  }
  simulator.Stop();
  report();
  return allAsExpected ? 0 : 1;
}
