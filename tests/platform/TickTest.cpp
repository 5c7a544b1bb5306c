/*
 * Checks elapsed-time arithmetic across a 32-bit wrap, and a settable test source standing in for
 * the counter.
 */
#include "platform/Tick.h"

#include <gtest/gtest.h>

#include "tests/support/FixedClock.h"

// When now is below start, one less than the modular difference is expected: 0xFFFFFF00 to 0x10
// gives 0x10F.
TEST(Tick, ElapsedFollowsTheWrapRule) {
  struct Case {
    uint32_t start, now, elapsed;
    const char* why;
  } cases[] = {
      {100, 350, 250, "plain difference"},
      {500, 500, 0, "no time passed"},
      {0xFFFFFF00u, 0x00000010u, 0x110 - 1, "wrapped: one less"},
      {0xFFFFFFFFu, 0, 0, "wrapped by one tick"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::TickElapsed(c.start, c.now), c.elapsed) << c.why;
}

TEST(Tick, TestSourceReplacesTheCounter) {
  {
    testsupport::CFixedTick tick(0xFFFFFFF0u);
    EXPECT_EQ(platform::GetTickCount(), 0xFFFFFFF0u);
    // 0xFFFFFFF0 + 0x20 passes 2^32 and leaves 0x10.
    tick.Advance(0x20);
    EXPECT_EQ(platform::GetTickCount(), 0x10u);
  }
  const uint32_t a = platform::GetTickCount();
  EXPECT_LE(platform::TickElapsed(a, platform::GetTickCount()), 1000u);
}
