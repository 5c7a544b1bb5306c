// The STAN counter taken by many request threads at once: every number handed out once, in
// one run of numbers, each one on disk (as far as the flushes go) before it was handed out.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "engine/StanFile.h"
#include "platform/FileFaults.h"
#include "platform/Thread.h"
#include "tests/support/TempFolder.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The number a flush found in the file when it began (what it puts on disk at least).
class CFlushRecorder {
public:
  explicit CFlushRecorder(std::string file) : m_file(std::move(file)) {
    platform::SetFileFaultHookForTest([this](platform::FileCall call, const std::string& path) {
      if (call == platform::FileCall::Sync && path == m_file) {
        const int number = std::atoi(ReadFile(m_file).c_str());
        std::lock_guard<std::mutex> guard(m_lock);
        m_flushed = std::max(m_flushed, number);
      }
      return 0;
    });
  }
  ~CFlushRecorder() { platform::SetFileFaultHookForTest(nullptr); }
  int Flushed() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_flushed;
  }

private:
  std::string m_file;
  std::mutex m_lock;
  int m_flushed = 0;
};

}  // namespace

TEST(StanFileConcurrency, ThreadsShareFlushesAndNoNumberIsHandedOutTwice) {
  testsupport::CTempFolder dir;
  testsupport::CWorkFolderScope scope{dir.Path()};
  CFlushRecorder recorder(dir.File(kStanFileName));
  CStanFile stan;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 100;
  std::vector<std::vector<int>> taken(kThreads);
  std::atomic<int> unflushed{0};
  std::atomic<int> failures{0};
  {
    std::vector<std::unique_ptr<platform::CThread>> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.push_back(std::make_unique<platform::CThread>());
      ASSERT_TRUE(threads.back()->Start([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          std::string error;
          const int number = stan.NextStan(error);
          if (!error.empty()) ++failures;
          if (recorder.Flushed() < number) ++unflushed;
          taken[t].push_back(number);
        }
      }));
    }
  }  // joined
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(unflushed.load(), 0) << "a number was handed out before a flush covered it";
  std::vector<int> all;
  for (const auto& numbers : taken) {
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end())) << "one thread's numbers rise";
    all.insert(all.end(), numbers.begin(), numbers.end());
  }
  std::sort(all.begin(), all.end());
  std::vector<int> expected(kThreads * kPerThread);
  for (size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<int>(i) + 1;
  EXPECT_EQ(all, expected) << "each number from 1 on handed out exactly once";
  EXPECT_EQ(dir.Read(kStanFileName), std::to_string(kThreads * kPerThread) + "\r\r\n");
}
