// The working folder of a portal download in a test: tessgate.ini with the crypto, parameter,
// TLS and [portal] settings, the test CA the simulator's certificate comes from, and a way to
// run the portal-download program there and read what it printed.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tests/support/TempFolder.h"

namespace portaltest {

inline constexpr char kPortalPhrase[] = "portal download test phrase";
inline constexpr char kLanePhrase[] = "portal download test lane phrase";
inline constexpr int kEvenAdd = 5;
inline constexpr int kOddAdd = 9;
inline constexpr char kPhone[] = "18005550199";

// Section -> key -> value of a tessgate.ini.
using CIniValues = std::map<std::string, std::map<std::string, std::string>>;

// The settings of a working folder whose key store lies inside it; [portal] and [tls] are the
// caller's to add.
CIniValues BaseIni(const testsupport::CTempFolder& folder);
void WriteIni(const testsupport::CTempFolder& folder, const CIniValues& values);

struct CProgramRun {
  int exitStatus = -1;
  std::string output;  // standard output
};

// Runs portal-download with the arguments (no shell) and waits for it to end.
CProgramRun RunProgram(const std::vector<std::string>& arguments);

}  // namespace portaltest
