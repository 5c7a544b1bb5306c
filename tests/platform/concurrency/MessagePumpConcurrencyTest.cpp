#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "platform/MessagePump.h"
#include "platform/Thread.h"

// Several threads post to one thread that waits in PumpWait; every message is dispatched on
// the waiting thread, and the last one ends the wait.
TEST(MessagePumpConcurrency, PostsFromManyThreadsAreAllDispatchedOnTheOwner) {
  constexpr int kPosters = 4;
  constexpr int kEach = 500;
  platform::CThread owner;
  platform::MessageQueueRef queue;
  platform::CEvent ready(true), done(true);
  int dispatched = 0;  // owner thread only
  std::atomic<int> result{-2};
  ASSERT_TRUE(owner.Start([&] {
    queue = platform::GetThreadMessageQueue();
    ready.Set();
    result = platform::PumpWait({&done});
  }));
  ASSERT_EQ(ready.Wait(10000), platform::WAIT_OBJECT_0);
  std::vector<std::unique_ptr<platform::CThread>> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.push_back(std::make_unique<platform::CThread>());
    ASSERT_TRUE(posters.back()->Start([&] {
      for (int i = 0; i < kEach; ++i) {
        platform::CThreadMessage m;
        m.message = platform::WM_APP + 2;
        m.handler = [&](const platform::CThreadMessage&) {
          if (++dispatched == kPosters * kEach) done.Set();
        };
        platform::PostThreadMessage(queue, std::move(m));
      }
    }));
  }
  for (auto& p : posters) p->Join();
  owner.Join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(dispatched, kPosters * kEach);
}
