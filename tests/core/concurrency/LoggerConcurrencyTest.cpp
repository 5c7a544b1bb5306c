/*
 * Six threads write 300 numbered lines each through one shared log writer, and the files it leaves
 * are then searched for all 1800 tags. The writer is destroyed before the reading starts, so lines
 * it still held have had their chance to reach the disk.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "core/Logger.h"
#include "platform/Files.h"
#include "platform/Thread.h"
#include "tests/support/TempFolder.h"

// Many threads log while the writer runs; every accepted line reaches the file exactly once,
// and in each thread's own order.
TEST(LoggerConcurrency, EveryAcceptedLineIsWrittenOnce) {
  testsupport::CTempFolder dir;
  const std::string folder = dir.File("CORVANE_LOGS");
  ASSERT_TRUE(platform::CreateFolder(folder));
  constexpr int kThreads = 6, kLines = 300;
  {
    CLogWriter logger(folder);
    std::vector<std::unique_ptr<platform::CThread>> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.push_back(std::make_unique<platform::CThread>());
      ASSERT_TRUE(threads.back()->Start([&logger, t] {
        for (int i = 0; i < kLines; ++i) WriteLog(&logger, "t%d-%04d", t, i);
      }));
    }
    for (auto& th : threads) th->Join();
  }
  std::string all;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    all += dir.Read("CORVANE_LOGS/" + entry.path().filename().string());
  for (int t = 0; t < kThreads; ++t) {
    size_t last = 0;
    for (int i = 0; i < kLines; ++i) {
      char tag[32];
      // The closing bracket and the line end anchor the tag to a whole message, so a torn or
      // merged line does not match.
      std::snprintf(tag, sizeof tag, "]t%d-%04d\r\n", t, i);
      const size_t at = all.find(tag);
      ASSERT_NE(at, std::string::npos) << tag;
      EXPECT_EQ(all.find(tag, at + 1), std::string::npos) << tag;
      // Positions within one thread must not go backwards; lines of different threads may
      // interleave freely.
      EXPECT_GE(at, last);
      last = at;
    }
  }
}
