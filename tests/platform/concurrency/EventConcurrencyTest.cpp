#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "platform/Event.h"
#include "platform/Thread.h"

// Producers signal an auto-reset event; one consumer counts handed-over items. Each signal is
// matched with an item counter so no wake is lost and no item is counted twice.
TEST(EventConcurrency, AutoResetHandOverLosesNothing) {
  platform::CEvent ready(false), stop(true);
  std::atomic<int> produced{0};
  int consumed = 0;
  constexpr int kPerProducer = 2000;
  platform::CThread consumer;
  ASSERT_TRUE(consumer.Start([&] {
    for (;;) {
      const int wake = platform::WaitForAny({&ready, &stop});
      consumed = produced.load();
      if (wake == 1 && consumed == 4 * kPerProducer) return;
    }
  }));
  std::vector<std::unique_ptr<platform::CThread>> producers;
  for (int p = 0; p < 4; ++p) {
    producers.push_back(std::make_unique<platform::CThread>());
    ASSERT_TRUE(producers.back()->Start([&] {
      for (int i = 0; i < kPerProducer; ++i) {
        produced.fetch_add(1);
        ready.Set();
      }
    }));
  }
  for (auto& t : producers) t->Join();
  stop.Set();
  consumer.Join();
  EXPECT_EQ(consumed, 4 * kPerProducer);
}
