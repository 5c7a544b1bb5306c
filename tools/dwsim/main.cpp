// datawire-sim: the Datawire VXN simulator as a program for run.sh and the fault suite. It opens
// the virtual hosts and the control channel on 127.0.0.1, writes the CA file, prints what it
// listens on and serves until "quit" on the control channel, SIGINT or SIGTERM. See README.md.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tools/dwsim/ControlChannel.h"
#include "tools/dwsim/DatawireSim.h"

namespace {

// Goes to stderr so that stdout carries nothing but the listing and "ready".
void Usage() {
  std::fprintf(stderr,
               "usage: datawire-sim [--hosts N] [--ca-file PATH] [--control-port PORT] [--ports-file PATH]\n"
               "                    [--start-balance MINOR] [--merchant MID] [--service-id ID]\n"
               "                    [--ping-ms MS,MS,...] [--refuse HOST] [--cert HOST:KIND] [--urls URL,URL,...]\n"
               "                    [--decline CODE] [--fault \"KIND TYPE [ARG] [options]\"]...\n");
}

// Empty parts are kept because the position matters: "5,,7" gives "5", "" and "7", so the third
// --ping-ms value still belongs to host 2. Empty text gives one empty part.
std::vector<std::string> SplitCommas(const std::string& text) {
  std::vector<std::string> parts;
  std::string current;
  for (char c : text) {
    if (c == ',') {
      parts.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  parts.push_back(current);
  return parts;
}

}  // namespace

// Returns 0 after a normal stop, 1 when something cannot be started or written and 2 for bad
// arguments. Options are only collected in the loop; most take effect after the simulator has
// started.
int main(int argc, char** argv) {
  int hosts = 2;
  std::string caFile, portsFile, merchant, serviceId = "104", urls;
  int controlPort = 0;
  long long startBalance = 10000;
  // -1 means no decline was asked for; 0 cannot serve, as it is the approval code.
  int decline = -1;
  std::vector<std::string> pingTimes, faults, refused, certificates;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the next argument and moves i past it, so the loop does not read a value as an option.
    // An option at the very end without its value exits with 2.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        Usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--hosts")
      hosts = std::atoi(value().c_str());
    else if (arg == "--ca-file")
      caFile = value();
    else if (arg == "--ports-file")
      portsFile = value();
    else if (arg == "--control-port")
      controlPort = std::atoi(value().c_str());
    else if (arg == "--start-balance")
      startBalance = std::atoll(value().c_str());
    else if (arg == "--merchant")
      merchant = value();
    else if (arg == "--service-id")
      serviceId = value();
    else if (arg == "--ping-ms")
      pingTimes = SplitCommas(value());
    else if (arg == "--refuse")
      refused.push_back(value());
    else if (arg == "--cert")
      certificates.push_back(value());
    else if (arg == "--urls")
      urls = value();
    else if (arg == "--decline")
      decline = std::atoi(value().c_str());
    else if (arg == "--fault")
      faults.push_back(value());
    else {
      Usage();
      return 2;
    }
  }
  // atoi gives 0 for text that is no number, so "--hosts abc" is refused here. The upper bound
  // keeps the cast to uint16_t below from cutting the port.
  if (hosts < 1 || controlPort < 0 || controlPort > 65535) {
    Usage();
    return 2;
  }

  // Signals are taken by the main thread alone.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // New threads inherit the mask, so this has to come before anything that may start one. sigwait
  // needs the signals blocked too; otherwise their default action would end the process without
  // the orderly stop.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // host cannot be copied, so sim works with this very object. Being declared first, it is
  // destroyed last.
  hostemu::CHostEmulator host(startBalance);
  if (!merchant.empty()) host.SetMerchantId(merchant);
  if (decline >= 0) host.Decline(decline);
  dwsim::CDatawireSim sim(host);
  sim.SetServiceId(serviceId);
  std::string error;
  if (!sim.Start(hosts, &error)) {
    std::fprintf(stderr, "datawire-sim: %s\n", error.c_str());
    return 1;
  }
  // Values beyond the number of hosts are ignored, and hosts without a value keep the time they
  // have.
  for (size_t i = 0; i < pingTimes.size() && static_cast<int>(i) < hosts; ++i)
    sim.SetPingTime(static_cast<int>(i), std::atoi(pingTimes[i].c_str()));
  for (const std::string& index : refused) sim.SetRefusing(std::atoi(index.c_str()), true);
  for (const std::string& text : certificates) {
    size_t colon = text.find(':');
    dwsim::ECertificate certificate;
    // The order matters: without a colon, colon + 1 would wrap to 0, and certificate is only
    // usable once ParseCertificateName has succeeded. "1:expired" means host 1 and the kind
    // "expired".
    if (colon == std::string::npos || !dwsim::ParseCertificateName(text.substr(colon + 1), &certificate) ||
        !sim.SetCertificate(std::atoi(text.substr(0, colon).c_str()), certificate)) {
      std::fprintf(stderr, "datawire-sim: --cert \"%s\": expected HOST:good|untrusted|wrongname|expired\n",
                   text.c_str());
      return 2;
    }
  }
  // "none" sets an empty list, which differs from leaving the option out: then the URLs are not
  // touched.
  if (!urls.empty()) sim.SetDiscoveryUrls(urls == "none" ? std::vector<std::string>{} : SplitCommas(urls));
  // Applied one by one in command-line order; a malformed one ends the program.
  for (const std::string& text : faults) {
    dwsim::CFaultCommand command;
    if (!dwsim::ParseFaultCommand(dwsim::SplitWords(text), &command, &error)) {
      std::fprintf(stderr, "datawire-sim: --fault \"%s\": %s\n", text.c_str(), error.c_str());
      return 2;
    }
    dwsim::ApplyFaultCommand(sim, command);
  }
  if (!caFile.empty() && !sim.WriteCaFile(caFile, &error)) {
    std::fprintf(stderr, "datawire-sim: %s\n", error.c_str());
    return 1;
  }

  // Sends the process the same signal an outside stop would use, so sigwait below is the one place
  // where shutdown begins and the main thread does the stopping.
  dwsim::CControlChannel control(sim, [] { kill(getpid(), SIGTERM); });
  if (!control.Start(static_cast<uint16_t>(controlPort), &error)) {
    std::fprintf(stderr, "datawire-sim: %s\n", error.c_str());
    return 1;
  }

  std::string listing;
  for (int i = 0; i < hosts; ++i) listing += "host " + std::to_string(i) + " " + sim.HostName(i) + "\n";
  listing += "control 127.0.0.1:" + std::to_string(control.Port()) + "\n";
  if (!caFile.empty()) listing += "ca-file " + caFile + "\n";
  if (!portsFile.empty()) {
    // Written beside the target and then renamed, so a script waiting for the ports file never
    // reads half a listing.
    std::string temp = portsFile + ".tmp";
    std::ofstream out(temp, std::ios::trunc);
    out << listing;
    // Closing flushes the buffer, so a write that fails only then is still seen by the test of
    // out.
    out.close();
    if (!out || std::rename(temp.c_str(), portsFile.c_str()) != 0) {
      std::fprintf(stderr, "datawire-sim: cannot write %s\n", portsFile.c_str());
      return 1;
    }
  }
  std::fputs(listing.c_str(), stdout);
  std::fputs("ready\n", stdout);
  // Output to a pipe is buffered, so without this a script waiting for "ready" would see nothing
  // while the program blocks in sigwait.
  std::fflush(stdout);

  int received = 0;
  sigwait(&signals, &received);
  // Stopped in the reverse of the start order, since the control channel was given sim to work on.
  control.Stop();
  sim.Stop();
  return 0;
}
