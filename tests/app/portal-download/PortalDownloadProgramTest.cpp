// The portal-download program on its own: usage, a working folder that is not set up, a
// download the settings do not allow, and a portal that cannot be reached. Each failure names
// its reason and leaves the stored parameter set as it was.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "tests/app/portal-download/PortalRunEnvironment.h"
#include "tests/support/TempFolder.h"

using portaltest::BaseIni;
using portaltest::CIniValues;
using portaltest::RunProgram;
using portaltest::WriteIni;

using portaltest::CClosedPort;

TEST(PortalDownloadProgramTest, UsageErrorExitsWithTwo) {
  EXPECT_EQ(RunProgram({"--no-such-option"}).exitStatus, 2);
  EXPECT_EQ(RunProgram({"--workdir"}).exitStatus, 2);
}

TEST(PortalDownloadProgramTest, FailuresBeforeAnyExchangeNameTheirReasonAndStoreNothing) {
  CClosedPort closed;
  ASSERT_NE(closed.Port(), 0);
  const std::string unreachable = "127.0.0.1:" + std::to_string(closed.Port());
  const auto portal = [&](std::map<std::string, std::string> keys) {
    return std::function<CIniValues(const testsupport::CTempFolder&)>([keys](const testsupport::CTempFolder& f) {
      CIniValues ini = BaseIni(f);
      ini["portal"] = keys;
      return ini;
    });
  };
  const struct {
    const char* why;
    std::function<CIniValues(const testsupport::CTempFolder&)> ini;  // null: no tessgate.ini
    std::string reason;
  } cases[] = {
      {"no settings file", nullptr, "no tessgate.ini in "},
      {"no device id", portal({{"primary_server", unreachable}, {"machine_id", "M1"}}),
       "missing required setting [portal] device_id"},
      {"no machine id", portal({{"primary_server", unreachable}, {"device_id", "D1"}}),
       "missing required setting [portal] machine_id"},
      {"no portal at all", portal({}), "missing required setting [portal] primary_server"},
      {"neither portal reachable",
       portal({{"primary_server", unreachable},
               {"secondary_server", unreachable},
               {"device_id", "D1"},
               {"machine_id", "M1"}}),
       "Socket Error Trying to Connect [3006]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    testsupport::CTempFolder folder;
    if (c.ini) WriteIni(folder, c.ini(folder));
    const std::string stored = "3;stays as it was;";  // a text the download must not touch
    if (c.ini) folder.Write("MerchantParams.dat", stored);
    const portaltest::CProgramRun run = RunProgram({"--workdir", folder.Path()});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.output.rfind("Parameter Load Failed - " + c.reason, 0), 0u) << run.output;
    if (c.ini) {
      EXPECT_EQ(folder.Read("MerchantParams.dat"), stored);
    }
  }
}
