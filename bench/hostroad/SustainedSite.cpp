/*
 * Brings up two child processes in a fixed order, because each step needs what the one before it
 * printed. The simulator's output gives the host addresses and the control port, the addresses go
 * into the site files, and only then is the server launched on that folder. The ports kept by
 * Start serve the later timing queries and the shutdown.
 */
#include "bench/hostroad/SustainedSite.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "bench/lanes/BenchServer.h"
#include "tests/support/ControlChannelClient.h"

namespace bench {

namespace {

// "host 0 127.0.0.1:40211" -> 40211
int PortAtEnd(const std::string& line) {
  const size_t colon = line.rfind(':');
  return colon == std::string::npos ? -1 : std::atoi(line.c_str() + colon + 1);
}

}  // namespace

CSustainedSite::CSustainedSite() {
  std::random_device random;
  m_folder = std::filesystem::temp_directory_path() / ("tessgate-sustained-" + std::to_string(random()));
  std::filesystem::create_directories(m_folder);
}

CSustainedSite::~CSustainedSite() {
  // The server is stopped first, so the simulator is still there while it shuts down. The "quit"
  // request is sent only if Start got as far as reading a control port.
  m_server.Stop(30000);
  if (m_controlPort > 0) testsupport::AskControlChannel(m_controlPort, "quit", false);
  m_sim.Stop(10000);
  std::error_code ignored;
  // The error_code overload reports a failed removal instead of throwing, since an exception
  // leaving a destructor would end the program.
  std::filesystem::remove_all(m_folder, ignored);
}

bool CSustainedSite::Start(std::string* error) {
  const std::string ca = (m_folder / "ca.pem").string();
  if (!m_sim.Start({DATAWIRE_SIM_PROGRAM, "--hosts", "2", "--ca-file", ca, "--control-port", "0", "--start-balance",
                    "1000000000"},
                   (m_folder / "datawire-sim.err").string())) {
    *error = "datawire-sim could not be started";
    return false;
  }
  if (!m_sim.WaitForLine("ready", 20000)) {
    *error = "datawire-sim did not get ready";
    return false;
  }
  std::string hosts[2];
  for (const std::string& line : m_sim.Lines()) {
    if (line.rfind("host 0 ", 0) == 0) hosts[0] = line.substr(7);
    if (line.rfind("host 1 ", 0) == 0) hosts[1] = line.substr(7);
    if (line.rfind("control ", 0) == 0) m_controlPort = PortAtEnd(line);
  }
  if (hosts[0].empty() || hosts[1].empty() || m_controlPort <= 0) {
    *error = "datawire-sim did not print its hosts";
    return false;
  }
  WriteSiteFiles(m_folder, hosts[0], hosts[1], ca);
  if (!m_server.Start({LANE_SERVER_PROGRAM, "--workdir", m_folder.string()}, (m_folder / "server.err").string())) {
    *error = "lane-server could not be started";
    return false;
  }
  const std::optional<std::string> listening = m_server.WaitForLine("listening on port ", 60000);
  if (!listening) {
    std::ifstream in(m_folder / "server.err");
    std::ostringstream text;
    text << in.rdbuf();
    *error = "lane-server did not start listening: " + text.str();
    return false;
  }
  // The port is the text after the last space. Text that is not a number gives 0, which makes
  // Start return false.
  m_lanePort = std::atoi(listening->c_str() + listening->rfind(' ') + 1);
  return m_lanePort > 0;
}

double CSustainedSite::ServerCpuSeconds() const {
  std::ifstream in("/proc/" + std::to_string(m_server.Pid()) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // The program name in field 2 stands in parentheses and may itself hold spaces or parentheses,
  // so counting starts after the last ')'.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  // From the state (field 3) on: utime and stime are fields 14 and 15.
  std::string field;
  unsigned long long ticks = 0;
  for (int number = 3; number <= 15 && fields >> field; ++number) {
    if (number >= 14) ticks += std::strtoull(field.c_str(), nullptr, 10);
  }
  // With 100 ticks a second, 250 user and 50 system ticks give 3.0 seconds.
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::map<std::string, double> CSustainedSite::SimMillisByInvoice() {
  std::map<std::string, double> byInvoice;
  const std::vector<std::string> answer = testsupport::AskControlChannel(m_controlPort, "timings", true);
  const std::string field15 = "<FS>15";
  // The first line of the answer is skipped. A later line starting "2500" and holding
  // "<FS>1512007003<FS>" is stored as 2.5 under invoice "12007003"; here "<FS>" is four literal
  // characters, not the separator byte.
  for (size_t i = 1; i < answer.size(); ++i) {
    const std::string& line = answer[i];
    const size_t at = line.find(field15);
    if (at == std::string::npos) continue;
    const size_t start = at + field15.size();
    const size_t end = line.find("<FS>", start);
    byInvoice[line.substr(start, end == std::string::npos ? std::string::npos : end - start)] =
        std::strtod(line.c_str(), nullptr) / 1000.0;
  }
  return byInvoice;
}

}  // namespace bench
