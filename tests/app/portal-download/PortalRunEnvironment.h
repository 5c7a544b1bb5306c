// The working folder of a portal download in a test: tessgate.ini with the crypto, parameter,
// TLS and [portal] settings, the test CA the simulator's certificate comes from, and a way to
// run the portal-download program there and read what it printed.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/Socket.h"
#include "tests/comms/PortalClientTest.h"
#include "tests/support/TempFolder.h"

namespace portaltest {

// Section -> key -> value of a tessgate.ini.
using CIniValues = std::map<std::string, std::map<std::string, std::string>>;

// The settings of a working folder whose key store lies inside it, with the pass phrases of the
// test portal; [portal] and [tls] are the caller's to add.
CIniValues BaseIni(const testsupport::CTempFolder& folder);
void WriteIni(const testsupport::CTempFolder& folder, const CIniValues& values);

struct CProgramRun {
  int exitStatus = -1;
  std::string output;  // standard output
};

// Runs portal-download with the arguments (no shell) and waits for it to end.
CProgramRun RunProgram(const std::vector<std::string>& arguments);

// A loopback port with a bound socket that does not listen: a connect there is refused at once.
class CClosedPort {
public:
  CClosedPort();
  uint16_t Port() const { return m_port; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(m_port); }

private:
  platform::CSocketHandle m_socket;
  uint16_t m_port = 0;
};

}  // namespace portaltest
