// Many lanes connecting, logging in, sending and leaving while the server is stopped and
// destroyed: every session ends, every thread is joined, and nothing races.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/TextHelpers.h"
#include "posserver/PosServer.h"
#include "tests/posserver/FakeLinks.h"
#include "tests/posserver/TestLane.h"

namespace {

using fakelinks::CFakeLinks;
using testlane::CTestLane;

std::string Answer(const std::string& greeting) {
  size_t rs = greeting.find(RS);
  size_t us = greeting.find(US, rs);
  std::string hex = greeting.substr(rs + 1, us - rs - 1);
  static const char kDigits[] = "0123456789ABCDEF";
  std::string answer;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    int byte = std::stoi(hex.substr(i, 2), nullptr, 16) ^ fakelinks::kCipherByte;
    answer += kDigits[byte >> 4];
    answer += kDigits[byte & 15];
  }
  return answer;
}

TEST(ServerChurn, LanesComeAndGoWhileTheServerStops) {
  CFakeLinks links;
  links.SetParam(9, "N");
  auto server = std::make_unique<CPosServer>(links);
  server->SetMaxConnections(8);
  ASSERT_EQ(server->Start(0), 0);
  const int port = server->GetPort();

  std::atomic<int> verified{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> lanes;
  for (int t = 0; t < 12; ++t) {
    lanes.emplace_back([&, t] {
      while (!stop.load()) {
        CTestLane lane(port);
        if (!lane.IsConnected()) return;
        std::string greeting = lane.ReadFrame(2000);
        if (greeting.find(RS) == std::string::npos) return;  // refused or shutting down
        lane.SendText(std::string(1, RS) + Answer(greeting) + US + DC1 + DC2 + ETX);
        std::string reply = lane.ReadFrame(2000);
        if (reply.find("002000") != std::string::npos) {
          verified.fetch_add(1);
          lane.SendText(std::string("H") + FS + "200" + STX + "TranCode=Sale" + ETX);
          lane.ReadFrame(2000);
        }
        if (t % 3 == 0) lane.Reset();
      }
    });
  }
  // The host side: completes every new record with an approved reply.
  int completed = 0;
  std::thread host([&] {
    CRequest record;
    while (!stop.load()) {
      if (!links.WaitForStatus(TRANSTATUS_NEW, record)) continue;
      links.Complete(record.m_nQueueId, [](CRequest& r) {
        r.m_strResponse = BuildReplyFrame("reply", true);
        r.m_HostData.bApproved = true;
        r.m_nStatus = TRANSTATUS_REPLY_READY;
      });
      ++completed;
      if (completed == 40) break;
    }
  });
  host.join();
  server.reset();  // every session ends and its thread is joined
  stop.store(true);
  for (std::thread& t : lanes) t.join();
  EXPECT_EQ(completed, 40);
  EXPECT_GT(verified.load(), 0);
}

}  // namespace
