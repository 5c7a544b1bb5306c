// The dial worker sharing g_TranQueue with several request threads that hand records over and
// poll for their outcome, as the ValueLink worker's threads do, and a Stop that comes while
// records are still being handed over.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "comms/DialBackup.h"
#include "comms/TransportEvents.h"
#include "engine/TranQueue.h"
#include "params/ParamDefaults.h"
#include "params/ParamStore.h"
#include "platform/Settings.h"
#include "tests/support/ScriptedModem.h"
#include "tests/support/TempFolder.h"

namespace {

using testsupport::CScriptedModem;
using testsupport::WaitUntil;

class DialBackupConcurrencyTest : public ::testing::Test {
protected:
  testsupport::CTempFolder dir;
  testsupport::CWorkFolderScope work{dir.Path()};
  CScriptedModem modem{dir.Path()};
  CDialBackup worker;

  void SetUp() override {
    platform::GetSettings().Set(kParamsSettingsSection, kDefaultPhoneNumberKey, "5551234");
    platform::GetSettings().Set("serial", "device_pattern", modem.DevicePath());
    platform::GetSettings().Set("serial", "modem_lines_socket", modem.LinesPath());
    CParamSettings set;
    set.SetDefaults();
    ASSERT_TRUE(g_ParamStore.StoreParamSettings(set));
    g_TranQueue.RemoveAll();
  }
  void TearDown() override {
    worker.Stop();
    g_TranQueue.RemoveAll();
    g_DialLineUpEvent.Reset();
    platform::GetSettings().Set("serial", "device_pattern", "/dev/ttyS%d");
    platform::GetSettings().Set("serial", "modem_lines_socket", "");
    g_ParamStore.StoreParamSettings(CParamSettings());
  }

  static int HandOver(const std::string& hostRequest) {
    CRequest r;
    r.m_nTranCode = TRAN_SALE;
    r.m_nRequestState = REQSTATE_ACCEPTED;
    r.m_nStatus = TRANSTATUS_WAIT_DIAL;
    r.m_HostData.strHostRequest = hostRequest;
    g_TranQueue.Add(r);
    return r.m_nQueueId;
  }

  // Polls the queued copy as a request thread does until the dial worker has written it.
  static int AwaitOutcome(int queueId) {
    CRequest r;
    WaitUntil([&] { return g_TranQueue.GetById(queueId, r) && r.m_nStatus != TRANSTATUS_WAIT_DIAL; }, 60000);
    return r.m_nStatus;
  }
};

TEST_F(DialBackupConcurrencyTest, RecordsFromManyThreadsShareOneCall) {
  ASSERT_TRUE(worker.Start(1)) << worker.GetLastError();
  constexpr int kThreads = 4, kEach = 3;
  std::atomic<int> replies{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        g_DialLineUpEvent.IsSet();  // tested without a lock, as the request threads do
        if (AwaitOutcome(HandOver("SV." + std::to_string(t) + "." + std::to_string(i))) == TRANSTATUS_DIAL_REPLY)
          ++replies;
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(replies.load(), kThreads * kEach);
  EXPECT_EQ(modem.Frames().size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(modem.Dials(), 1);
}

TEST_F(DialBackupConcurrencyTest, StopWhileRecordsArriveLeavesEachOneDecidedOrWaiting) {
  ASSERT_TRUE(worker.Start(1)) << worker.GetLastError();
  std::atomic<bool> handing{true};
  std::vector<int> ids;
  std::thread producer([&] {
    while (handing) {
      ids.push_back(HandOver("SV.x"));
      WaitUntil([&] { return !handing.load(); }, 2);
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return modem.Frames().size() >= 3; }));
  std::thread reader([] {
    for (int i = 0; i < 200; ++i) IsDialWorkerRunning();
  });
  worker.Stop();
  handing = false;
  producer.join();
  reader.join();
  EXPECT_FALSE(IsDialWorkerRunning());
  // Every record is either answered, failed with a reason, or still waits for the next start.
  for (int id : ids) {
    CRequest r;
    ASSERT_TRUE(g_TranQueue.GetById(id, r));
    if (r.m_nStatus == TRANSTATUS_WAIT_DIAL) continue;
    EXPECT_TRUE(r.m_nStatus == TRANSTATUS_DIAL_REPLY || !r.m_HostData.strTransportErrorText.empty()) << r.m_nStatus;
  }
}

}  // namespace
