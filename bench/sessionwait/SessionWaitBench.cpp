// The CPU that lane sessions spend while each of them waits on one record under way (the host
// is slow to answer): 200 lanes log in to the lane server over loopback, each sends one sale,
// and nobody works the records. Over a few seconds of that wait the process's CPU time is
// measured and printed as a share of one core beside the goal (under 5%), the median of three
// windows. The sessions use the real transaction queue; only the crypto service and the
// request envelope are the test stand-ins, so no key container is needed. At the end every
// record is answered, and each lane must get its reply.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "posserver/PosServer.h"
#include "posserver/TranQueueLinks.h"
#include "tests/posserver/FakeLinks.h"
#include "tests/posserver/TestLane.h"

namespace {

constexpr int kLanes = 200;
constexpr int kWindowMs = 3000;
constexpr double kGoalPercent = 5.0;

// The stand-in links with the program's own transaction queue.
using CQueueLinks = CTranQueueLinks<fakelinks::CFakeLinks>;

double ProcessCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::string Between(const std::string& text, char open, char close) {
  const size_t a = text.find(open);
  const size_t b = a == std::string::npos ? a : text.find(close, a + 1);
  return b == std::string::npos ? std::string() : text.substr(a + 1, b - a - 1);
}

// The lane's answer to the greeting's challenge under the stand-in cipher.
std::string ChallengeAnswer(const std::string& greeting) {
  const std::string challenge = Between(greeting, RS, US);
  std::string answer;
  char pair[3];
  for (size_t i = 0; i + 1 < challenge.size(); i += 2) {
    const int byte = std::stoi(challenge.substr(i, 2), nullptr, 16) ^ fakelinks::kCipherByte;
    std::snprintf(pair, sizeof pair, "%02X", byte);
    answer += pair;
  }
  return answer;
}

bool LogInAndSendASale(testlane::CTestLane& lane, int number) {
  const std::string greeting = lane.ReadFrame();
  if (greeting.empty()) return false;
  lane.SendText(std::string(1, RS) + ChallengeAnswer(greeting) + US + DC1 + "0102" + DC2 + ETX);
  if (lane.ReadFrame().find("Login Verified.") == std::string::npos) return false;
  lane.SendText("LANE" + std::to_string(number) + FS + "200" + STX + "TranCode=Sale" + FS + "Purchase=1.00" + ETX);
  return lane.ReadFrame().find("Queued:045:") != std::string::npos;
}

}  // namespace

int main() {
  CQueueLinks links;
  links.SetParam(9, "N");
  auto server = std::make_unique<CPosServer>(links);
  if (server->Start(0) != 0) {
    std::fprintf(stderr, "the lane server did not start\n");
    return 1;
  }
  std::vector<std::unique_ptr<testlane::CTestLane>> lanes;
  for (int i = 0; i < kLanes; ++i) {
    lanes.push_back(std::make_unique<testlane::CTestLane>(server->GetPort()));
    if (!LogInAndSendASale(*lanes.back(), i)) {
      std::fprintf(stderr, "lane %d did not get its record queued\n", i);
      return 1;
    }
  }

  std::vector<double> percents;
  for (int window = 0; window < 3; ++window) {
    const auto wallStart = std::chrono::steady_clock::now();
    const double cpuStart = ProcessCpuSeconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(kWindowMs));  // the measured wait itself
    const double cpu = ProcessCpuSeconds() - cpuStart;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    percents.push_back(100.0 * cpu / wall);
  }
  std::sort(percents.begin(), percents.end());
  std::printf(
      "%d lanes each waiting on a record: %.2f%% of one core (median of 3 windows of %d ms; goal: under %.0f%%)\n",
      kLanes, percents[1], kWindowMs, kGoalPercent);

  // The host answers: every record is refused as not dispatched, and each lane gets its reply.
  CRequestList records;
  g_TranQueue.CopyAll(records);
  const auto answerStart = std::chrono::steady_clock::now();
  for (CRequest& record : records) {
    record.m_nStatus = TRANSTATUS_NOT_DISPATCHED;
    record.m_nErrorCode = 4024;
    g_TranQueue.Update(record.m_nQueueId, record);
  }
  int answered = 0;
  for (auto& lane : lanes) answered += lane->ReadFrame().find("004024|E|") != std::string::npos ? 1 : 0;
  const double answerMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - answerStart).count();
  std::printf("replies after the host answered: %d of %d lanes, all within %.1f ms\n", answered, kLanes, answerMs);
  lanes.clear();
  server.reset();
  return answered == kLanes ? 0 : 1;
}
