#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "platform/Crypto.h"
#include "platform/KeyStore.h"
#include "platform/Settings.h"
#include "tests/support/EnvScope.h"
#include "tests/support/TempFolder.h"

namespace {
using testsupport::CEnvScope;

class CKeyStoreSettingScope {
public:
  explicit CKeyStoreSettingScope(const std::string& value) {
    m_old = platform::GetSettings().GetOr("crypto", "key_store_dir", "");
    platform::GetSettings().Set("crypto", "key_store_dir", value);
  }
  ~CKeyStoreSettingScope() { platform::GetSettings().Set("crypto", "key_store_dir", m_old); }

private:
  std::string m_old;
};
// Runs the test in another current directory.
class CCurrentDirectoryScope {
public:
  explicit CCurrentDirectoryScope(const std::string& folder) {
    char previous[4096];
    if (::getcwd(previous, sizeof previous) != nullptr) m_previous = previous;
    EXPECT_EQ(0, ::chdir(folder.c_str()));
  }
  ~CCurrentDirectoryScope() {
    if (!m_previous.empty()) {
      EXPECT_EQ(0, ::chdir(m_previous.c_str()));
    }
  }

private:
  std::string m_previous;
};
}  // namespace

TEST(CryptoKeyStore, RelativeFolderUnderARelativeWorkFolderHoldsTheContainer) {
  // The working folder given as "work" and the key store as "keys": the container lands in
  // work/keys, and every later use of the folder finds it there.
  testsupport::CTempFolder temp;
  CCurrentDirectoryScope current(temp.Path());
  ASSERT_EQ(0, ::mkdir("work", 0700));
  testsupport::CWorkFolderScope work("work");
  CKeyStoreSettingScope setting("keys");
  EXPECT_EQ(temp.Path() + "/work/keys", platform::GetKeyStoreFolder());

  std::unique_ptr<platform::CCryptContext> context;
  ASSERT_EQ(platform::kErrorSuccess, platform::CCryptContext::Acquire("Relative", platform::kCryptNewKeyset, &context));
  struct stat info {};
  ASSERT_EQ(0, ::stat((temp.Path() + "/work/keys/Relative.key").c_str(), &info));
  EXPECT_EQ(0600u, info.st_mode & 0777);
  EXPECT_EQ(platform::kErrorSuccess, platform::CCryptContext::Acquire("Relative", 0, &context));
}

TEST(CryptoKeyStore, FolderComesFromTheSettingThenXdgThenHome) {
  testsupport::CTempFolder temp;
  CEnvScope home("HOME", "/home/lane");
  {
    CKeyStoreSettingScope setting(temp.Path() + "/keys");
    CEnvScope xdg("XDG_DATA_HOME", "/data");
    EXPECT_EQ(temp.Path() + "/keys", platform::GetKeyStoreFolder());
  }
  {
    testsupport::CWorkFolderScope work(temp.Path());
    CKeyStoreSettingScope setting("keys\\server");
    EXPECT_EQ(temp.Path() + "/keys/server", platform::GetKeyStoreFolder()) << "relative to the working folder";
  }
  CKeyStoreSettingScope unset("");
  {
    CEnvScope xdg("XDG_DATA_HOME", "/data");
    EXPECT_EQ("/data/tessgate", platform::GetKeyStoreFolder());
  }
  {
    CEnvScope xdg("XDG_DATA_HOME", "relative/ignored");
    EXPECT_EQ("/home/lane/.local/share/tessgate", platform::GetKeyStoreFolder());
  }
  CEnvScope xdg("XDG_DATA_HOME", nullptr);
  EXPECT_EQ("/home/lane/.local/share/tessgate", platform::GetKeyStoreFolder());
}

TEST(CryptoKeyStore, PrivateFolderIsMadeWithParentsForTheOwnerOnly) {
  testsupport::CTempFolder temp;
  const std::string folder = temp.Path() + "/a/b/tessgate";
  ASSERT_TRUE(platform::CreatePrivateFolder(folder));
  struct stat info {};
  ASSERT_EQ(0, ::stat(folder.c_str(), &info));
  EXPECT_EQ(0700u, info.st_mode & 0777);
  EXPECT_TRUE(platform::CreatePrivateFolder(folder)) << "an existing folder is fine";
  temp.Write("file", "x");
  int error = 0;
  EXPECT_FALSE(platform::CreatePrivateFolder(temp.File("file") + "/sub", &error));
  EXPECT_NE(0, error);
}
