// Downloads run on the simulator's thread while the test thread changes values and reads the
// records.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/tools/portalsim/PortalTestClient.h"

namespace {

using namespace portaltest;

TEST(PortalSimulatorConcurrency, RecordsAndSettersAreSafeWhileDownloadsRun) {
  CPortalTestBed bed;
  auto simulator = bed.StartSimulator();
  // Atomic because the reader polls it while the test thread sets it.
  std::atomic<bool> done{false};
  std::thread reader([&] {
    for (int round = 0; !done.load(); ++round) {
      simulator->SetValue(3, round % 2 ? "0001" : "0002");
      simulator->SetFault({});
      for (const auto& exchange : simulator->Exchanges()) EXPECT_TRUE(exchange.mismatches.empty());
      // Three downloads cannot reach 1000 exchanges, so this wait runs out after 1 ms and paces
      // the loop.
      simulator->WaitForExchanges(1000, 1);
    }
  });
  constexpr int kDownloads = 3;
  for (int i = 0; i < kDownloads; ++i) {
    CPortalTestClient client(bed);
    ASSERT_TRUE(client.Connect(simulator->Port())) << client.LastError();
    auto challenge = client.Receive(10000);
    ASSERT_TRUE(challenge);
    ASSERT_TRUE(client.Send(JoinRequest(client.GoodRequest(challenge->second))));
    ASSERT_TRUE(client.Receive(10000));
    ASSERT_TRUE(client.Send("OK"));
  }
  // Send returns before the simulator's thread has dealt with the last "OK", so the outcomes are
  // checked after the third exchange is recorded.
  EXPECT_TRUE(simulator->WaitForExchanges(kDownloads, 10000));
  // The reader loops until this is set, so it must come before the join.
  done = true;
  reader.join();
  for (const auto& exchange : simulator->Exchanges()) EXPECT_EQ(exchange.Outcome(), "OK");
}

}  // namespace
