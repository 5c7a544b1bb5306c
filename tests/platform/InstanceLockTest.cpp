// The locks that keep one server per working folder and one window per user session.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/InstanceLock.h"
#include "tests/support/EnvScope.h"
#include "tests/support/TempFolder.h"

namespace {

using testsupport::CEnvScope;

TEST(FolderLock, TheHolderWritesItsIdAndASecondTakerLearnsItAndChangesNothing) {
  testsupport::CTempFolder dir;
  const std::string path = dir.File("tessgate.lock");
  platform::CInstanceLock first;
  long holder = -1;
  ASSERT_TRUE(first.AcquireFile(path, &holder));
  EXPECT_EQ(holder, 0);
  EXPECT_EQ(testsupport::ReadFileBytes(path), std::to_string(::getpid()) + "\n");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // flock conflicts between two opens of the file, in one process as across two.
  platform::CInstanceLock second;
  EXPECT_FALSE(second.AcquireFile(path, &holder));
  EXPECT_EQ(holder, static_cast<long>(::getpid()));
  EXPECT_EQ(testsupport::ReadFileBytes(path), std::to_string(::getpid()) + "\n");

  first.Release();
  EXPECT_TRUE(second.AcquireFile(path, &holder));
}

TEST(FolderLock, AFileThatCannotBeMadeSaysWhy) {
  platform::CInstanceLock lock;
  long holder = -1;
  int error = 0;
  EXPECT_FALSE(lock.AcquireFile("/nonexistent-folder/tessgate.lock", &holder, &error));
  EXPECT_EQ(holder, 0);
  EXPECT_NE(error, 0);
}

TEST(InstanceLock, WithoutARuntimeFolderTheLockLivesInAFolderOfTheUsersOwn) {
  testsupport::CTempFolder tmp;
  CEnvScope runtime("XDG_RUNTIME_DIR", nullptr);
  CEnvScope tmpdir("TMPDIR", tmp.Path().c_str());
  const std::string own = tmp.File("tessgate-" + std::to_string(::geteuid()));
  EXPECT_EQ(platform::CInstanceLock::PathFor("TessgateTcp"), own + "/TessgateTcp.lock");
  struct stat info {};
  ASSERT_EQ(::stat(own.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  platform::CInstanceLock first;
  platform::CInstanceLock second;
  ASSERT_TRUE(first.Acquire("TessgateTcp"));
  EXPECT_FALSE(second.Acquire("TessgateTcp"));

  // A folder others can enter is nobody's own: no lock is taken there.
  first.Release();
  ASSERT_EQ(::chmod(own.c_str(), 0777), 0);
  EXPECT_EQ(platform::CInstanceLock::PathFor("TessgateTcp"), "");
  EXPECT_FALSE(first.Acquire("TessgateTcp"));
}

}  // namespace
