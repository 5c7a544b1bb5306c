// The dial worker's test fixture: a scripted modem in a temporary working folder, COM port 1
// pointed at it through the [serial] settings, a dial prefix and number in the parameter store,
// and records handed over with status 8 the way the ValueLink worker does.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "comms/dial/DialBackup.h"
#include "comms/transport/TransportEvents.h"
#include "engine/TranQueue.h"
#include "params/ParamDefaults.h"
#include "params/ParamStore.h"
#include "platform/Settings.h"
#include "tests/support/ScriptedModem.h"
#include "tests/support/TempFolder.h"

namespace testsupport {

// Short answer windows for the tests that wait for something that never comes.
inline SModemTimings Fast() {
  SModemTimings t;
  t.initAnswerMs = 400;
  t.dialAnswerMs = 400;
  t.enqWaitMs = 300;
  t.responseWindowMs = 600;
  t.hangUpAnswerMs = 300;
  t.escapeGuardMs = 20;
  return t;
}

// The worker, a temporary working folder and the settings that point COM port 1 at a device.
class DialWorkerHarness : public ::testing::Test {
protected:
  testsupport::CTempFolder dir;
  testsupport::CWorkFolderScope work{dir.Path()};
  CDialBackup worker;

  // COM port 1 is the device, its lines come over the socket.
  void PointComPortAt(const std::string& device, const std::string& linesSocket) {
    platform::CSettings& settings = platform::GetSettings();
    settings.Set(kParamsSettingsSection, kDefaultPhoneNumberKey, "5550000");
    settings.Set("serial", "device_pattern", device);
    settings.Set("serial", "modem_lines_socket", linesSocket);
    InstallDialNumber("9,", "5551234");
    g_TranQueue.RemoveAll();
    g_DialLineUpEvent.Reset();
  }
  void TearDown() override {
    worker.Stop();
    g_TranQueue.RemoveAll();
    g_DialLineUpEvent.Reset();
    platform::GetSettings().Set("serial", "device_pattern", "/dev/ttyS%d");
    platform::GetSettings().Set("serial", "modem_lines_socket", "");
    g_ParamStore.StoreParamSettings(CParamSettings());
  }

  void InstallDialNumber(const std::string& prefix, const std::string& phone) {
    CParamSettings set;
    set.SetDefaults();
    CParamMap map = set.GetParamMap();
    ASSERT_TRUE(map[PARAM_DIAL_PREFIX].SetValue(prefix));
    ASSERT_TRUE(map[PARAM_AUTHORIZATION_PHONE_NUMBER].SetValue(phone));
    set.SetParamMap(map);
    ASSERT_TRUE(g_ParamStore.StoreParamSettings(set));
  }

  void StartWorker(const SModemTimings& timings = SModemTimings()) {
    worker.SetTimingsForTest(timings);
    ASSERT_TRUE(worker.Start(1)) << worker.GetLastError();
  }

  // A record as the ValueLink worker hands it to the dial path.
  int HandOver(CRequest r) {
    r.m_nRequestState = REQSTATE_ACCEPTED;
    r.m_nStatus = TRANSTATUS_WAIT_DIAL;
    if (r.m_strClientId.empty()) r.m_strClientId = "127.0.0.1:0007";
    g_TranQueue.Add(r);
    return r.m_nQueueId;
  }
  int HandOver(int tranCode, const std::string& hostRequest) {
    CRequest r;
    r.m_nTranCode = tranCode;
    r.m_HostData.strHostRequest = hostRequest;
    return HandOver(r);
  }

  // The record once the dial worker has written its outcome (9, 10 or 11).
  CRequest Outcome(int queueId) {
    CRequest r;
    const bool done =
        WaitUntil([&] { return g_TranQueue.GetById(queueId, r) && r.m_nStatus != TRANSTATUS_WAIT_DIAL; }, 20000);
    EXPECT_TRUE(done) << "record " << queueId << " still waits for the dial worker";
    return r;
  }
};

// The harness with the scripted modem.
class DialWorkerTest : public DialWorkerHarness {
protected:
  CScriptedModem modem{dir.Path()};

  void SetUp() override { PointComPortAt(modem.DevicePath(), modem.LinesPath()); }
};

}  // namespace testsupport
