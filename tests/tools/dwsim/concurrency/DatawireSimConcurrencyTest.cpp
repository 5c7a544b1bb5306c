// Many clients at once against the simulator's virtual hosts: every transaction is applied once,
// every request recorded, and held replies released while others are served.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TempFolder.h"
#include "tests/tools/dwsim/VxnTestClient.h"
#include "tools/dwsim/DatawireSim.h"

namespace {

TEST(DatawireSimConcurrency, ParallelSalesAreEachAppliedOnce) {
  testsupport::CTempFolder folder;
  hostemu::CHostEmulator host(1000000);
  dwsim::CDatawireSim sim(host);
  ASSERT_TRUE(sim.Start(3));
  ASSERT_TRUE(sim.WriteCaFile(folder.File("ca.pem")));
  dwsim::CFault hold;
  hold.hold = true;
  for (int i = 0; i < 4; ++i) sim.QueueFault(dwsim::EKind::Transaction, hold, 2);

  constexpr int kThreads = 8;
  constexpr int kEach = 6;
  std::atomic<int> answered{0};
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        int index = (t + i) % 3;
        vxntest::CVxnTestClient client(folder.File("ca.pem"));
        if (!client.Connect(sim.Port(index))) continue;
        std::string time = std::to_string(100000 + t * 100 + i);
        client.Send(vxntest::TransactionRequest(sim.HostName(index), vxntest::SaleMessage(time, "100")));
        if (client.Receive(20000).complete) ++answered;
      }
      ++finished;
    });
  }
  // Releases held replies while the other clients go on, until every client is done.
  std::thread releaser([&] {
    while (finished.load() < kThreads) {
      if (sim.WaitForHeld(1, 50)) sim.Release();
    }
  });
  for (auto& thread : threads) thread.join();
  releaser.join();
  EXPECT_EQ(answered.load(), kThreads * kEach);
  EXPECT_EQ(sim.RequestCount(dwsim::EKind::Transaction), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(host.MessageCount(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(host.Balance("6006491234567890"), 1000000 - kThreads * kEach * 100);
  EXPECT_TRUE(sim.Problems().empty());
}

}  // namespace
