// The shared fixture of the portal-client tests: the crypto service started once per suite with
// the test portal pass phrase, and for each test a working folder with the default parameter
// set stored, the test CA trusted through [tls] ca_file, the TLS package started and the
// [portal] device identity set.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "comms/portal/VornClient.h"
#include "comms/tls/SspiInterface.h"
#include "comms/transport/TransportEvents.h"
#include "core/CryptoService.h"
#include "params/ParamStore.h"
#include "platform/Settings.h"
#include "tests/params/ParamTestSupport.h"
#include "tests/support/TempFolder.h"
#include "tools/tlspeer/TestPki.h"

namespace portaltest {

inline constexpr char kPortalPhrase[] = "portal download test phrase";
inline constexpr char kLanePhrase[] = "portal download test lane phrase";
inline constexpr int kEvenAdd = 5;
inline constexpr int kOddAdd = 9;
inline constexpr char kDeviceId[] = "DEV-0042";
inline constexpr char kMachineId[] = "MACHINE 7";
// Long enough for any message over loopback, short enough for a test that waits it out.
inline constexpr int kShortBudgetMs = 1000;

// The CA the test portals' certificates come from.
inline const tlspeer::CTestPki& TestPki() {
  static const tlspeer::CTestPki pki;
  return pki;
}

class CPortalClientTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    s_keys = new testsupport::CTempFolder;
    platform::CSettings& settings = platform::GetSettings();
    settings.Set("crypto", "key_store_dir", s_keys->Path());
    settings.Set("crypto", "lane_passphrase", kLanePhrase);
    settings.Set("crypto", "portal_passphrase", kPortalPhrase);
    settings.Set("crypto", "passphrase_even_add", std::to_string(kEvenAdd));
    settings.Set("crypto", "passphrase_odd_add", std::to_string(kOddAdd));
    ASSERT_TRUE(g_CryptoService.StartCrypto());
  }
  static void TearDownTestSuite() {
    g_CryptoService.StopCrypto();
    delete s_keys;
    s_keys = nullptr;
  }

  void SetUp() override {
    paramtest::InstallDefaults();
    ASSERT_TRUE(g_ParamStore.ClearParamSettings());
    m_folder.Write("ca.pem", TestPki().Root().CertPem());
    platform::GetSettings().Set("tls", "ca_file", m_folder.File("ca.pem"));
    ASSERT_TRUE(m_sspi.Start());
    g_ValueLinkStopEvent.Reset();
    m_settings.Set("portal", "device_id", kDeviceId);
    m_settings.Set("portal", "machine_id", kMachineId);
  }
  void TearDown() override {
    CVornClient::SetMessageBudgetForTest(0);
    platform::GetSettings().Set("tls", "ca_file", "");
  }

  // A client of the given portal servers with the fixture's device identity.
  std::unique_ptr<CVornClient> Client(const std::string& primary, const std::string& secondary = "") {
    m_settings.Set("portal", "primary_server", primary);
    m_settings.Set("portal", "secondary_server", secondary);
    return std::make_unique<CVornClient>(m_sspi.FunctionTable(), m_sspi.Credentials(), &m_settings);
  }

  static std::string Stored() { return g_ParamStore.GetParamSettings().ToDelimited(); }

  inline static testsupport::CTempFolder* s_keys = nullptr;
  testsupport::CTempFolder m_folder;
  testsupport::CWorkFolderScope m_work{m_folder.Path()};
  platform::CSettings m_settings;
  CSspiInterface m_sspi;
};

}  // namespace portaltest
