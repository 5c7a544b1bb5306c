/*
 * Checks a counter that lives in one text file in the working folder and hands out the next number
 * with NextStan. The fixture makes a temporary folder the working folder, so the counter's
 * relative file name and the test's own reads and writes meet in the same file. A typical test
 * writes a starting content, calls NextStan, then compares the number, the error text and the
 * exact bytes left behind. Failures are brought about by a real obstacle, by an overridden
 * virtual, or by a hook that answers chosen file calls with an errno. That hook is shared state,
 * so a test that sets it clears it again.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/StanFile.h"
#include "platform/FileFaults.h"
#include "platform/Files.h"
#include "tests/support/TempFolder.h"

namespace {

class StanFileTest : public ::testing::Test {
protected:
  testsupport::CTempFolder dir;
  // Must come after dir: members are built in order, so dir.Path() is ready here, and the scope
  // ends before the folder object is destroyed.
  testsupport::CWorkFolderScope scope{dir.Path()};
  // Each test gets a new fixture, so the number this counter falls back on starts at 0.
  CStanFile stan;
  std::string error;
};

}  // namespace

TEST_F(StanFileTest, MissingFileIsCreatedHoldingZeroSoTheFirstStanIsOne) {
  EXPECT_EQ(stan.NextStan(error), 1);
  EXPECT_EQ(error, "");
  EXPECT_EQ(dir.Read(kStanFileName), "1\r\r\n");
  EXPECT_EQ(stan.NextStan(error), 2);
  EXPECT_EQ(dir.Read(kStanFileName), "2\r\r\n");
}

TEST_F(StanFileTest, FileContentsGiveTheNextNumber) {
  // The sum is compared as unsigned with 999999: -1 gives 0, which passes, while -5 gives -4, a
  // huge unsigned value, and so becomes 1.
  struct Case {
    const char* content;
    int stan;
    const char* why;
  } cases[] = {
      {"41\r\r\n", 42, "the file's own form"},
      {"41\n", 42, "LF only"},
      {"41\r\n", 42, "CR LF"},
      {"  +41xyz\r\r\n", 42, "white space, a sign, trailing garbage"},
      {"999998\r\r\n", 999999, "the last number"},
      {"999999\r\r\n", 1, "999999 is followed by 1"},
      {"-1\r\r\n", 0, "-1 gives 0"},
      {"-5\r\r\n", 1, "below -1 wraps above 999999 as unsigned"},
      {"garbage\r\r\n", 1, "not a number reads as 0"},
      {"\r\r\n", 1, "an empty first line reads as 0"},
      {"99999999999999\r\r\n", 1, "too large is clamped, then wraps"},
      {"7\r\r\n12\r\r\n", 8, "only the first line counts"},
  };
  for (const auto& c : cases) {
    // One counter serves all the cases, so each result also shows that the file decides, not the
    // number remembered from the case before.
    dir.Write(kStanFileName, c.content);
    EXPECT_EQ(stan.NextStan(error), c.stan) << c.why;
    EXPECT_EQ(error, "") << c.why;
    EXPECT_EQ(dir.Read(kStanFileName), std::to_string(c.stan) + "\r\r\n") << c.why;
  }
}

TEST_F(StanFileTest, EmptyFileFailsWithTheLastNumberAndStaysEmpty) {
  dir.Write(kStanFileName, "");
  EXPECT_EQ(stan.NextStan(error), 0);
  EXPECT_EQ(error, "Could Not Read From Synchronized Stan File...");
  EXPECT_EQ(dir.Read(kStanFileName), "");
  // A good call in between makes 11 the remembered number. The next failure then returns 11 again,
  // so a caller can tell a repeat from a new number only by the error text.
  dir.Write(kStanFileName, "10\r\r\n");
  EXPECT_EQ(stan.NextStan(error), 11);
  dir.Write(kStanFileName, "");
  EXPECT_EQ(stan.NextStan(error), 11) << "the last number written in this run";
}

TEST_F(StanFileTest, FolderInPlaceOfTheFileCannotBeRead) {
  ASSERT_TRUE(platform::CreateFolder(kStanFileName));
  EXPECT_EQ(stan.NextStan(error), 0);
  EXPECT_EQ(error, "Synchronized Stan File Exists but could not be opened for reading...");
}

TEST_F(StanFileTest, ReadOnlyFileKeepsItsNumber) {
  dir.Write(kStanFileName, "41\r\r\n");
  namespace fs = std::filesystem;
  fs::permissions(dir.File(kStanFileName), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // Permission bits do not stop root (as the tests run in CI): the seam refuses the write then.
  platform::SetFileFaultHookForTest([&](platform::FileCall call, const std::string& path) {
    const bool stanFile = path == dir.File(kStanFileName);
    // Read and Open pass, so the number can still be fetched; other calls on this file get EACCES,
    // and 0 lets a call proceed.
    return stanFile && call != platform::FileCall::Read && call != platform::FileCall::Open ? EACCES : 0;
  });
  EXPECT_EQ(stan.NextStan(error), 0);
  platform::SetFileFaultHookForTest(nullptr);
  EXPECT_EQ(error, "Synchronized Stan File could not be opened for writing...");
  EXPECT_EQ(dir.Read(kStanFileName), "41\r\r\n");
}

// A write that fails leaves the number where it stands; a flush that fails reports its errno
// and gives the last number instead of one that may not survive a power cut.
TEST_F(StanFileTest, FailedWriteOrFlushGivesTheLastNumberWithTheExceptionText) {
  // The second bracket is the errno, on Linux 28, 13 or 5. A refused Write leaves 41 in the file
  // and returns 41. A refused Sync comes after the write, so the file and the result are both 42
  // and only the error text marks the failure.
  struct Case {
    platform::FileCall call;
    int error;
    int stan;
    const char* file;
    const char* text;
  } cases[] = {
      {platform::FileCall::Write, ENOSPC, 41, "41\r\r\n", "Synchronized Stan File Exception [13},[28]..."},
      {platform::FileCall::Write, EACCES, 41, "41\r\r\n", "Synchronized Stan File Exception [5},[13]..."},
      {platform::FileCall::Sync, EIO, 42, "42\r\r\n", "Synchronized Stan File Exception [10},[5]..."},
  };
  const std::string file = dir.File(kStanFileName);
  for (const Case& c : cases) {
    CStanFile fresh;
    dir.Write(kStanFileName, "40\r\r\n");
    EXPECT_EQ(fresh.NextStan(error), 41);  // the last number of this run, for the fallback
    dir.Write(kStanFileName, "41\r\r\n");
    platform::SetFileFaultHookForTest(
        [&](platform::FileCall call, const std::string& path) { return call == c.call && path == file ? c.error : 0; });
    const int stan = fresh.NextStan(error);
    // Cleared before the checks, because the lambda refers to locals of this loop.
    platform::SetFileFaultHookForTest(nullptr);
    EXPECT_EQ(error, c.text) << c.error;
    EXPECT_EQ(stan, c.stan) << c.error;
    EXPECT_EQ(dir.Read(kStanFileName), c.file) << c.error;
  }
}

// What a power cut leaves is what the last finished flush put on disk: every number is handed
// out only once a flush that began after its write has been asked for, and each flush covers
// the numbers written before it.
TEST_F(StanFileTest, EveryNumberIsFlushedBeforeItIsHandedOut) {
  const std::string file = dir.File(kStanFileName);
  int flushes = 0;
  std::string onDisk;
  platform::SetFileFaultHookForTest([&](platform::FileCall call, const std::string& path) {
    if (call == platform::FileCall::Sync && path == file) {
      ++flushes;
      // The hook runs before the flush goes ahead, so this is the content that flush covers.
      onDisk = dir.Read(kStanFileName);
    }
    return 0;
  });
  dir.Write(kStanFileName, "999997\r\r\n");
  for (int expected : {999998, 999999, 1, 2}) {
    EXPECT_EQ(stan.NextStan(error), expected);
    EXPECT_EQ(onDisk, std::to_string(expected) + "\r\r\n");
  }
  platform::SetFileFaultHookForTest(nullptr);
  EXPECT_EQ(flushes, 4) << "one thread alone flushes for each of its numbers";
  EXPECT_EQ(dir.Read(kStanFileName), "2\r\r\n") << "the wrap leaves one line";
}

// A counter whose file the process may not write, whatever its rights.
class CUnwritableStanFile : public CStanFile {
protected:
  // NextStan asks this before it writes, so false ends the call with the file untouched.
  bool CanOpenForWriting() override { return false; }
};

TEST_F(StanFileTest, FileThatCannotBeOpenedForWritingKeepsItsNumber) {
  dir.Write(kStanFileName, "41\r\r\n");
  CUnwritableStanFile unwritable;
  EXPECT_EQ(unwritable.NextStan(error), 0);
  EXPECT_EQ(error, "Synchronized Stan File could not be opened for writing...");
  EXPECT_EQ(dir.Read(kStanFileName), "41\r\r\n");
}

TEST_F(StanFileTest, MissingFolderMeansCreationFails) {
  // The relative file name now points into a folder that does not exist, so the file can be
  // neither found nor created.
  testsupport::CWorkFolderScope gone(dir.File("no/such/folder"));
  EXPECT_EQ(stan.NextStan(error), 0);
  EXPECT_EQ(error, "Synchronized Stan File Does Not Exist and Creation Failed...");
}

TEST_F(StanFileTest, RewriteLeavesNoTemporaryFilesBehind) {
  // The first call creates the file and the other two rewrite it, so both ways of writing are
  // covered by the count.
  for (int i = 0; i < 3; ++i) stan.NextStan(error);
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1);
}
