/*
 * Drives the log writer against a temporary folder under a fixed clock and compares the day's file
 * byte for byte. Lines are written in batches apart from the caller, so a test stops or destroys
 * the writer, or waits for an effect, before it reads the file. WriteLog's result says only that a
 * line was accepted: a line can still be dropped or lost. The masking rules are tested on plain
 * strings, without a writer.
 */
#include "core/Logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "platform/Clock.h"
#include "platform/FileFaults.h"
#include "platform/Files.h"
#include "tests/support/FixedClock.h"
#include "tests/support/TempFolder.h"

namespace {
const std::string kSep = "\r\n----------\r\n";

// Both rules change the string in place. The encrypted message is masked first, and the marker is
// stripped from what that leaves.
std::string Masked(std::string line) {
  MaskEncryptedMessage(line);
  StripAdministrativeTranType(line);
  return line;
}
}  // namespace

TEST(LoggerMasking, EachCutRule) {
  // The literals are split because a hex escape takes in every hex digit after it: "\x1C" directly
  // followed by 2 would be one escape. In the FS 1 row the cut starts at the later separator, so
  // "2zz" stays although it comes first.
  struct Case {
    std::string in, out;
    const char* why;
  } cases[] = {
      {"[12:00:00][\x1C"
       "200\x02"
       "secret\x03] sent to 1.2.3.4:0005",
       "[12:00:00][ Encrypted Msg ] sent to 1.2.3.4:0005", "encrypted frame sent"},
      {"[x\x1C"
       "2abc] received from lane",
       "[x Encrypted Msg ] received from lane", "encrypted frame received"},
      {"a\x1C"
       "2zz\x1C"
       "1yy sent to b",
       "a\x1C"
       "2zz Encrypted Msg ] sent to b",
       "FS 1 wins wherever it stands"},
      {"\x1C"
       "2frame \x11key\x12 \x1E"
       "ans\x1F no phrase",
       "\x1C"
       "2frame \x11key\x12 \x1E"
       "ans\x1F no phrase",
       "encrypted frame without either phrase is unchanged, spans too"},
      {"a\x11key\x12"
       "b\x11k2\x12"
       "c",
       "ab\x11k2\x12"
       "c",
       "only the first key span"},
      {"a\x11no end \x1E"
       "ans\x1F"
       "z",
       "a\x11no end z", "DC1 without DC2 stays; RS..US still cut"},
      {"x\x12y\x11z", "x\x12y\x11z", "DC2 before DC1 is no span"},
      {"k=v\x1CTranType=Administrative\x1Cn=1", "k=v\x1Cn=1", "marker and the character after it"},
      {"end TranType=Administrative", "end ", "marker at the very end"},
      {"TranType=Administrative,TranType=Administrative,", "TranType=Administrative,", "only the first occurrence"},
      {"\x1C"
       "000\x02"
       "clear\x03 sent to x",
       "\x1C"
       "000\x02"
       "clear\x03 sent to x",
       "clear frame stays"},
  };
  for (const auto& c : cases) EXPECT_EQ(Masked(c.in), c.out) << c.why;
}

class LoggerTest : public ::testing::Test {
protected:
  testsupport::CTempFolder dir;
  std::string folder = dir.File("CORVANE_LOGS");
  testsupport::CFixedClock clock{1709812800};  // 2024-03-07 12:00:00 UTC

  // The writer names its file by local date, so the fixed instant is turned into local fields here
  // too. Where the local date is March 7, this gives QVT03072024.log.
  std::string TodayFile() {
    const platform::SystemTime t = platform::ToLocalFields(platform::UnixInstant{1709812800, 0});
    char name[32];
    std::snprintf(name, sizeof name, "QVT%02d%02d%04d.log", t.month, t.day, t.year);
    return std::string("CORVANE_LOGS/") + name;
  }
};

TEST_F(LoggerTest, WritesStampedLinesWithCrLfAndSeparator) {
  ASSERT_TRUE(platform::CreateFolder(folder));
  {
    // The inner block destroys the writer, which finishes writing its lines before the file is
    // read.
    CLogWriter logger(folder);
    EXPECT_TRUE(WriteLog(&logger, "Server Startup %s", "VL 5.04"));
    EXPECT_TRUE(WriteLog(&logger, "%s", "two\nlines"));
    // This line is accepted with true, yet the expected file goes straight from "lines" to
    // "after": it is dropped, not refused.
    EXPECT_TRUE(WriteLog(&logger, "drop TStream=Corvane here"));
    EXPECT_TRUE(WriteLog(&logger, "after"));
  }
  const std::string stamp = platform::FormatLocalNow("[%H:%M:%S]");
  EXPECT_EQ(dir.Read(TodayFile()),
            stamp + "Server Startup VL 5.04" + kSep + stamp + "two\r\nlines" + kSep + stamp + "after" + kSep);
}

TEST_F(LoggerTest, AppendsToTheDaysFileAndKeepsOldContent) {
  ASSERT_TRUE(platform::CreateFolder(folder));
  dir.Write(TodayFile(), "earlier\r\n");
  {
    CLogWriter logger(folder);
    WriteLog(&logger, "x");
  }
  EXPECT_EQ(dir.Read(TodayFile()).substr(0, 9), "earlier\r\n");
}

TEST_F(LoggerTest, MissingFolderLosesLinesAndTheSystemRunsOn) {
  CLogWriter logger(folder);
  // The line is accepted although it has nowhere to go, and the writer does not create the folder;
  // whoever sets it up has to.
  EXPECT_TRUE(WriteLog(&logger, "lost"));
  logger.Stop();
  EXPECT_FALSE(platform::FileExists(folder));
}

TEST_F(LoggerTest, RefusesLinesAfterStop) {
  ASSERT_TRUE(platform::CreateFolder(folder));
  CLogWriter logger(folder);
  WriteLog(&logger, "kept");
  logger.Stop();
  EXPECT_FALSE(WriteLog(&logger, "refused"));
  EXPECT_EQ(dir.Read(TodayFile()).find("refused"), std::string::npos);
  EXPECT_NE(dir.Read(TodayFile()).find("kept"), std::string::npos);
}

// The names are joined with a backslash, while TodayFile reads the same day's file through a
// slash.
TEST_F(LoggerTest, NamesMainAndFallbackFiles) {
  CLogWriter logger("CORVANE_LOGS");
  EXPECT_EQ(logger.MainFileName(3, 7, 2024), "CORVANE_LOGS\\QVT03072024.log");
  EXPECT_EQ(logger.FallbackFileName(3, 7, 2024), "CORVANE_LOGS\\QVT03072024_ALT.log");
}

TEST_F(LoggerTest, FolderAndDayFileAreForTheOwnerOnly) {
  ASSERT_TRUE(platform::CreateFolder(folder));
  {
    CLogWriter logger(folder);
    WriteLog(&logger, "card ending 7890");
  }
  struct stat st {};
  ASSERT_EQ(0, ::stat(folder.c_str(), &st));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(0, ::stat(dir.File(TodayFile()).c_str(), &st));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A log folder and a day's file that others could read are made the owner's alone when the
// file is first opened, and one log line says so; a later run finds nothing to change.
TEST_F(LoggerTest, LooseModesOfTheFolderAndTheDaysFileAreMadeTheOwnersWithOneLine) {
  ASSERT_TRUE(platform::CreateFolder(folder, 0755));
  // The umask may have taken bits away from the mode asked for at creation, so chmod sets the
  // loose mode exactly. The file gets the same treatment below.
  ASSERT_EQ(0, ::chmod(folder.c_str(), 0755));
  dir.Write(TodayFile(), "");
  ASSERT_EQ(0, ::chmod(dir.File(TodayFile()).c_str(), 0666));
  // The first run tightens the modes and reports it; the second finds 0700 and 0600 and must stay
  // silent.
  for (int run = 0; run < 2; ++run) {
    CLogWriter logger(folder);
    WriteLog(&logger, "first");
    logger.Stop();
  }
  struct stat st {};
  ASSERT_EQ(0, ::stat(folder.c_str(), &st));
  // The wider mask also covers the set-id and sticky bits, which must be clear too.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(0, ::stat(dir.File(TodayFile()).c_str(), &st));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string log = dir.Read(TodayFile());
  const std::string line = "Made the owner's alone: the log folder " + folder + " from 0755 to 0700, the log file " +
                           folder + "\\" + TodayFile().substr(TodayFile().find('/') + 1) + " from 0666 to 0600";
  ASSERT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line)) << "one line, and none from the second run";
  EXPECT_LT(log.find(line), log.find("first")) << "it leads its batch";
}

// A day's file that cannot be opened loses its lines, as before, but standard error hears of
// it: one line when an episode of failures begins, none for the batches that follow, and one
// again when it begins once more after a batch was written.
TEST_F(LoggerTest, ADaysFileThatCannotBeOpenedIsToldOnStandardErrorOncePerEpisode) {
  ASSERT_TRUE(platform::CreateFolder(folder));
  // Both are atomic because the hook can run on the writer's thread while the test changes or
  // reads them.
  std::atomic<bool> failing{true};
  std::atomic<int> opens{0};
  platform::SetFileFaultHookForTest([&](platform::FileCall call, const std::string& path) {
    // Only creating calls under the log folder are counted and failed; 0 lets a call go ahead, any
    // other value is the error it meets.
    if (call != platform::FileCall::Create || path.rfind(folder, 0) != 0) return 0;
    ++opens;
    return failing ? EACCES : 0;
  });
  const auto waitFor = [](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(testsupport::kStopWaitMs);
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    return done();
  };
  ::testing::internal::CaptureStderr();
  {
    CLogWriter logger(folder);
    for (int batch = 1; batch <= 3; ++batch) {  // each batch tries the main and the fallback file
      WriteLog(&logger, "lost %d", batch);
      // Waiting for both attempts keeps the batches apart: 2, 4, then 6 opens. Without the wait,
      // lines could share a batch and the count would fall short.
      EXPECT_TRUE(waitFor([&] { return opens.load() >= 2 * batch; })) << batch;
    }
    failing = false;
    WriteLog(&logger, "kept");
    // Success must be seen in the file before failures return, since a written batch is what ends
    // the first episode.
    EXPECT_TRUE(waitFor([&] { return dir.Read(TodayFile()).find("kept") != std::string::npos; }));
    failing = true;
    const int before = opens.load();
    WriteLog(&logger, "lost again");
    EXPECT_TRUE(waitFor([&] { return opens.load() >= before + 2; }));
    logger.Stop();
  }
  // The hook is global and refers to this test's local variables, so it is removed before they go,
  // and only after the writer has stopped.
  platform::SetFileFaultHookForTest(nullptr);
  const std::string said = ::testing::internal::GetCapturedStderr();
  const std::string line = "The log file " + dir.File(TodayFile()) + " cannot be opened (" + std::strerror(EACCES) +
                           ") - log lines are lost until it can be\n";
  // Four batches failed, but in two episodes: three before "kept" and one after it, hence the line
  // exactly twice.
  EXPECT_EQ(said, line + line);
  EXPECT_EQ(dir.Read(TodayFile()).find("lost"), std::string::npos);
}

TEST_F(LoggerTest, LongLinesAndTheStampFollowTheClock) {
  ASSERT_TRUE(platform::CreateFolder(folder));
  const std::string longText(5000, 'z');
  std::string first, second;
  {
    CLogWriter logger(folder);
    // At 5000 characters, the line must come through whole, neither cut nor split.
    WriteLog(&logger, "%s", longText.c_str());
    first = platform::FormatLocalNow("[%H:%M:%S]");
    // The first line may still be waiting when the clock moves, so its stamp has to come from the
    // WriteLog call and not from the time of writing.
    clock.Set(1709812800 + 61);  // a minute and a second later
    WriteLog(&logger, "later");
    second = platform::FormatLocalNow("[%H:%M:%S]");
  }
  ASSERT_NE(first, second);
  EXPECT_EQ(dir.Read(TodayFile()), first + longText + kSep + second + "later" + kSep);
}
