// The invariant check of the fuzz targets: a check that fails names its place and aborts, so
// the fuzzer keeps the input as a crash and the report says which rule the input broke.
#pragma once

#include <cstdio>
#include <cstdlib>

inline void Require(bool condition, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  if (condition) return;
  std::fprintf(stderr, "fuzz check failed at %s:%d\n", file, line);
  std::abort();
}
