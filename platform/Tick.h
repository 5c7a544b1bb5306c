// The 32-bit millisecond tick counter (GetTickCount) and the elapsed-time rule every budget
// uses: now minus start modulo 2^32, one less when the counter wrapped between the readings.
#pragma once

#include <cstdint>

namespace platform {

// Milliseconds since an arbitrary start, wrapping at 2^32 like GetTickCount.
uint32_t GetTickCount();

// Elapsed milliseconds from start to now under the wrap rule.
uint32_t TickElapsed(uint32_t start, uint32_t now);

// Tests replace the counter; nullptr restores the monotonic clock. Not for production code.
using TickSource = uint32_t (*)();
void SetTickSourceForTest(TickSource source);

}  // namespace platform
