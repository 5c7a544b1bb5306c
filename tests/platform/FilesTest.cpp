/*
 * Checks the file functions against a real temporary folder that serves as the work folder. Names
 * go in through CTextFile, ReplaceFileAtomically or ReadWholeFile, often relative or with
 * backslashes, and the result is read back through the folder helper, which shows the raw bytes on
 * disk.
 */
#include "platform/Files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/TempFolder.h"

using platform::CTextFile;

class FilesTest : public ::testing::Test {
protected:
  // Must be declared before scope, whose initialiser uses its path. Destruction runs in reverse,
  // so the scope ends while the folder object still exists.
  testsupport::CTempFolder dir;
  testsupport::CWorkFolderScope scope{dir.Path()};
};

TEST_F(FilesTest, WindowsPathNamesAFileInsideTheFolder) {
  ASSERT_TRUE(platform::CreateFolder("CORVANE_LOGS"));
  CTextFile file;
  ASSERT_TRUE(file.Open("CORVANE_LOGS\\QVT03072024.log", CTextFile::Mode::Append));
  ASSERT_TRUE(file.WriteString("x"));
  file.Close();
  EXPECT_EQ(dir.Read("CORVANE_LOGS/QVT03072024.log"), "x");
  // An absolute path is not placed under the work folder; only its backslash is turned.
  EXPECT_EQ(platform::ResolvePath("/abs\\name"), "/abs/name");
}

TEST_F(FilesTest, TextModeWritesCrLfAndReadsEitherLineEnd) {
  CTextFile out;
  ASSERT_TRUE(out.Open("t.txt", CTextFile::Mode::Write));
  ASSERT_TRUE(out.WriteString("one\ntwo\r\n"));
  out.Close();
  // Every \n is written as \r\n, even after a \r already there, so "two\r\n" ends in \r\r\n.
  EXPECT_EQ(dir.Read("t.txt"), "one\r\ntwo\r\r\n");

  dir.Write("mixed.txt", "a\r\nb\nc");
  CTextFile in;
  ASSERT_TRUE(in.Open("mixed.txt", CTextFile::Mode::Read));
  std::string line;
  ASSERT_TRUE(in.ReadString(line));
  EXPECT_EQ(line, "a");
  ASSERT_TRUE(in.ReadString(line));
  EXPECT_EQ(line, "b");
  // The last line has no line end and is still returned; only the read after it fails.
  ASSERT_TRUE(in.ReadString(line));
  EXPECT_EQ(line, "c");
  EXPECT_FALSE(in.ReadString(line));
}

TEST_F(FilesTest, AppendKeepsContentAndOpenFailsInMissingFolder) {
  dir.Write("log.txt", "old");
  CTextFile file;
  ASSERT_TRUE(file.Open("log.txt", CTextFile::Mode::Append));
  file.WriteString("+new");
  file.Close();
  EXPECT_EQ(dir.Read("log.txt"), "old+new");
  EXPECT_FALSE(file.Open("missing\\x.txt", CTextFile::Mode::Append));
}

TEST_F(FilesTest, AtomicReplaceWritesWholeContentWithMode) {
  dir.Write("store.dat", "previous");
  ASSERT_TRUE(platform::ReplaceFileAtomically("store.dat", "next", 0600));
  EXPECT_EQ(dir.Read("store.dat"), "next");
  struct stat st {};
  ASSERT_EQ(::stat(dir.File("store.dat").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FilesTest, AtomicReplaceFailureLeavesTheOldFile) {
  dir.Write("store.dat", "previous");
  ASSERT_TRUE(platform::CreateFolder("blocked"));
  int error = 0;
  EXPECT_FALSE(platform::ReplaceFileAtomically("blocked", "x", 0600, &error)) << "a folder stands in the way";
  EXPECT_NE(error, 0);
  EXPECT_FALSE(platform::ReplaceFileAtomically("nofolder\\store.dat", "x", 0600, &error));
  EXPECT_EQ(dir.Read("store.dat"), "previous");
}

TEST_F(FilesTest, ReadWholeFileReportsMissing) {
  int error = 0;
  EXPECT_FALSE(platform::ReadWholeFile("absent", &error));
  EXPECT_EQ(error, ENOENT);
  // The explicit length keeps the NUL inside the string; without it the text would end after "a".
  dir.Write("present", std::string("a\0b", 3));
  EXPECT_EQ(platform::ReadWholeFile("present").value(), std::string("a\0b", 3));
}

TEST_F(FilesTest, RelativeWorkFolderIsTakenFromTheCurrentDirectoryOnce) {
  // A folder given as "work" (as the lane server's --workdir may be): a path already resolved
  // under it names the same file when handed to the file functions, and a later change of the
  // current directory does not move the folder.
  char previous[4096];
  ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(0, ::chdir(dir.Path().c_str()));
  ASSERT_EQ(0, ::mkdir("work", 0700));
  platform::SetWorkFolder("work");
  EXPECT_EQ(platform::GetWorkFolder(), dir.Path() + "/work");
  const std::string journal = platform::ResolvePath("REVERSALS.jnl");
  EXPECT_TRUE(platform::ReplaceFileAtomically(journal, "entry", 0600));
  ASSERT_EQ(0, ::chdir("/"));
  // The current directory is now "/", so this finds the entry only if the journal path was made
  // absolute earlier.
  EXPECT_EQ(platform::ReadWholeFile(journal).value_or(""), "entry");
  // The current directory belongs to the whole process, so it is put back for later tests.
  ASSERT_EQ(0, ::chdir(previous));
  EXPECT_EQ(dir.Read("work/REVERSALS.jnl"), "entry");
}
