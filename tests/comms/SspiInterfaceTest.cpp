// Start and stop of the TLS package door: the table, the one set of credentials, the CA file.
#include "comms/tls/SspiInterface.h"

#include <gtest/gtest.h>

#include "platform/Files.h"
#include "platform/Settings.h"
#include "tests/support/TempFolder.h"
#include "tools/tlspeer/TestPki.h"

namespace {

using namespace platform;

SECURITY_STATUS RefuseCredentials(const char*, uint32_t, const SCHANNEL_CRED*, CredHandle*) {
  return SEC_E_NO_CREDENTIALS;
}

int g_freed = 0;
// Counts the call, then forwards it to the real table, so the credentials acquired through the
// copied table are still released.
SECURITY_STATUS CountFree(CredHandle* handle) {
  ++g_freed;
  return InitSecurityInterfaceA()->FreeCredentialsHandle(handle);
}

PSecurityFunctionTableA NoTable() { return nullptr; }

PSecurityFunctionTableA RefusingTable() {
  // Static, because the caller gets a pointer that must outlive this call. Changing a copy leaves
  // the real table intact for the other tests.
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
  // Two stops but one free: the second Stop succeeds without releasing the handle again.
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
  // The table had loaded before the credentials were refused, so a null here shows that a failed
  // Start gives back what it had already obtained.
  EXPECT_EQ(refused.FunctionTable(), nullptr);  // released again
  EXPECT_TRUE(refused.Stop());
}

TEST(SspiInterface, AnUnreadableCaFileFailsTheStart) {
  GetSettings().Set("tls", "ca_file", "/nonexistent/tessgate-ca.pem");
  CSspiInterface sspi;
  EXPECT_FALSE(sspi.Start());
  GetSettings().Set("tls", "ca_file", "");
  // The same object can start after a failure, and success leaves no old error text behind.
  EXPECT_TRUE(sspi.Start());
  EXPECT_EQ(sspi.LastError(), "");
}

// A CA file that cannot serve stops the start with a text that names the setting, the settings
// file, the CA file as resolved in the working folder, and what is wrong with it.
TEST(SspiInterface, ACaFileThatCannotServeIsNamedWithTheSettingTheFileAndTheReason) {
  testsupport::CTempFolder dir;
  testsupport::CWorkFolderScope scope(dir.Path());
  const tlspeer::CTestPki pki;
  dir.Write("ca.pem", pki.Root().CertPem());
  dir.Write("empty.pem", "");
  dir.Write("key-only.pem", pki.Root().KeyPem());
  dir.Write("text.pem", "not a certificate\n");
  // Unlike text.pem this has the PEM markers, but its body is not base64, so it gets a different
  // reason.
  dir.Write("broken.pem", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n");
  ASSERT_TRUE(CreateFolder("folder.pem"));
  const struct {
    const char* caFile;
    const char* reason;  // "" when the start succeeds
  } cases[] = {
      {"ca.pem", ""},
      {"missing.pem", "does not exist"},
      {"folder.pem", "cannot be read: Is a directory"},
      {"empty.pem", "holds no certificate"},
      {"key-only.pem", "holds no certificate"},
      {"text.pem", "holds no certificate"},
      {"broken.pem", "is not a PEM file of certificates"},
  };
  for (const auto& c : cases) {
    // The name is relative; the message must show it resolved in the temporary working folder.
    GetSettings().Set("tls", "ca_file", c.caFile);
    CSspiInterface sspi;
    const bool started = sspi.Start();
    EXPECT_EQ(started, *c.reason == '\0') << c.caFile << ": " << sspi.LastError();
    if (started) continue;
    const std::string& text = sspi.LastError();
    // rfind with position 0 returns 0 only if the text begins with this string. For missing.pem it
    // must open with the setting, both full paths and "which does not exist".
    EXPECT_EQ(
        text.rfind(
            "[tls] ca_file in " + dir.File("tessgate.ini") + " names " + dir.File(c.caFile) + ", which " + c.reason, 0),
        0u)
        << text;
    EXPECT_NE(text.find("or remove the line to trust the system's store alone."), std::string::npos) << text;
  }
  GetSettings().Set("tls", "ca_file", "");
}

}  // namespace
