// The two merchant parameters the Datawire client reads, and how parameter 18 becomes a time-out.
#include "comms/tls/TlsClientParameters.h"

#include <gtest/gtest.h>

#include <climits>

#include "params/ParamSettings.h"
#include "params/ParamStore.h"
#include "tests/support/TempFolder.h"

namespace {

// The last two lines check that passing nullptr drops the installed source again, so "Y" and "3"
// come back and a later test isn't left with "N" and "12".
TEST(TlsClientParameters, DefaultsUntilASourceIsSet) {
  SetTlsClientParameterSource(nullptr);
  EXPECT_EQ(GetTlsClientParameters().verifySslCertificate, "Y");
  EXPECT_EQ(GetTlsClientParameters().ipConnectTimeout, "3");
  SetTlsClientParameterSource([] { return CTlsClientParameters{"N", "12"}; });
  EXPECT_EQ(GetTlsClientParameters().verifySslCertificate, "N");
  EXPECT_EQ(GetTlsClientParameters().ipConnectTimeout, "12");
  SetTlsClientParameterSource(nullptr);
  EXPECT_EQ(GetTlsClientParameters().verifySslCertificate, "Y");
}

// With no source installed the getter has to read g_ParamStore. That store is global, so it is
// cleared at the end, or the stored "N" and "12" would outlive this test.
TEST(TlsClientParameters, ComeFromTheParameterSetInForce) {
  testsupport::CTempFolder folder;
  testsupport::CWorkFolderScope work(folder.Path());
  SetTlsClientParameterSource(nullptr);
  CParamSettings set;
  set.SetDefaults();
  CParamMap map = set.GetParamMap();
  map[PARAM_VERIFY_SSL_CERTIFICATE].SetValue("N");
  map[PARAM_IP_CONNECT_TIMEOUT].SetValue("12");
  set.SetParamMap(map);
  ASSERT_TRUE(g_ParamStore.StoreParamSettings(set));
  EXPECT_EQ(GetTlsClientParameters().verifySslCertificate, "N");
  EXPECT_EQ(GetTlsClientParameters().ipConnectTimeout, "12");
  ASSERT_TRUE(g_ParamStore.ClearParamSettings());
}

// Leading blanks are skipped, reading stops at the first character that is no digit, and text
// without a number gives 0. So "5x" is 5 * 1000 = 5000, and 99999999999 seconds, too many
// milliseconds for an int, is held at INT_MAX.
TEST(TlsClientParameters, ConnectTimeoutIsTheLeadingNumberOfSeconds) {
  struct Case {
    const char* text;
    int ms;
  } cases[] = {
      {"3", 3000}, {"40", 40000}, {"", 0}, {"abc", 0}, {"5x", 5000}, {" 7", 7000}, {"99999999999", INT_MAX},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IpConnectTimeoutMs(CTlsClientParameters{"Y", c.text}), c.ms) << '"' << c.text << '"';
  }
}

}  // namespace
