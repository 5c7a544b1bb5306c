// Many threads charging one card through the host emulator: every charge lands once.
#include "tools/hostemu/HostEmulator.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using hostemu::CHostEmulator;

// Eight threads send 50 sales of 100 each to one emulator for the same card, so 400 messages must
// take exactly 40000 from 100000; a lost update would leave more.
std::string Sale(const std::string& time) {
  const char FS = '\x1c';
  return "SV.99022879997" + std::string(1, FS) + "400200" + FS + "12" + time + FS + "1312192026" + FS +
         "706006491234567890" + FS + "429902287999700001" + FS + "44" + FS + "62        " + FS + "04100" + FS + "C0840";
}

TEST(HostEmulator, ConcurrentSalesOnOneCardLoseNothing) {
  CHostEmulator host(100000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&host, t] {
      for (int i = 0; i < 50; ++i) {
        // i stays below 100, so no two threads build the same time.
        host.Process(Sale(std::to_string(100000 + t * 100 + i)));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(host.Balance("6006491234567890"), 100000 - 400 * 100);
  EXPECT_EQ(host.MessageCount(), 400u);
}

}  // namespace
