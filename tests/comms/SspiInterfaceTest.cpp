// Start and stop of the TLS package door: the table, the one set of credentials, the CA file.
#include "comms/tls/SspiInterface.h"

#include <gtest/gtest.h>

#include "platform/Settings.h"

namespace {

using namespace platform;

SECURITY_STATUS RefuseCredentials(const char*, uint32_t, const SCHANNEL_CRED*, CredHandle*) {
  return SEC_E_NO_CREDENTIALS;
}

int g_freed = 0;
SECURITY_STATUS CountFree(CredHandle* handle) {
  ++g_freed;
  return InitSecurityInterfaceA()->FreeCredentialsHandle(handle);
}

PSecurityFunctionTableA NoTable() { return nullptr; }

PSecurityFunctionTableA RefusingTable() {
  static const SecurityFunctionTableA table = [] {
    SecurityFunctionTableA t = *InitSecurityInterfaceA();
    t.AcquireCredentialsHandleA = &RefuseCredentials;
    return t;
  }();
  return &table;
}

PSecurityFunctionTableA CountingTable() {
  static const SecurityFunctionTableA table = [] {
    SecurityFunctionTableA t = *InitSecurityInterfaceA();
    t.FreeCredentialsHandle = &CountFree;
    return t;
  }();
  return &table;
}

TEST(SspiInterface, StartsAndStopsOnceHowEverOftenStopped) {
  g_freed = 0;
  CSspiInterface sspi;
  sspi.SetLoaderForTest(&CountingTable);
  ASSERT_TRUE(sspi.Start());
  EXPECT_NE(sspi.FunctionTable(), nullptr);
  EXPECT_TRUE(sspi.HasCredentials());
  EXPECT_NE(sspi.Credentials()->impl, nullptr);
  EXPECT_TRUE(sspi.Stop());
  EXPECT_TRUE(sspi.Stop());
  EXPECT_EQ(g_freed, 1);
  EXPECT_FALSE(sspi.HasCredentials());
  EXPECT_EQ(sspi.FunctionTable(), nullptr);
}

TEST(SspiInterface, StartFailsWithoutATableOrCredentials) {
  CSspiInterface noTable;
  noTable.SetLoaderForTest(&NoTable);
  EXPECT_FALSE(noTable.Start());
  EXPECT_TRUE(noTable.Stop());

  CSspiInterface refused;
  refused.SetLoaderForTest(&RefusingTable);
  EXPECT_FALSE(refused.Start());
  EXPECT_FALSE(refused.HasCredentials());
  EXPECT_EQ(refused.FunctionTable(), nullptr);  // released again
  EXPECT_TRUE(refused.Stop());
}

TEST(SspiInterface, AnUnreadableCaFileFailsTheStart) {
  GetSettings().Set("tls", "ca_file", "/nonexistent/tessgate-ca.pem");
  CSspiInterface sspi;
  EXPECT_FALSE(sspi.Start());
  GetSettings().Set("tls", "ca_file", "");
  EXPECT_TRUE(sspi.Start());
}

}  // namespace
