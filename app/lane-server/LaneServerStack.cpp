#include "app/lane-server/LaneServerStack.h"

#include "comms/tls/SspiInterface.h"
#include "core/CryptoService.h"
#include "core/Logger.h"
#include "engine/reversal/Reversal.h"
#include "params/ParamStore.h"
#include "platform/Files.h"
#include "platform/Settings.h"

CLaneServerStack::CLaneServerStack() {
  // A test that answers boxes itself keeps its own service.
  if (platform::GetMessageBoxService() == nullptr) {
    platform::SetMessageBoxService(&m_boxes);
    m_ownBoxes = true;
  }
}

CLaneServerStack::~CLaneServerStack() {
  Stop();
  if (m_ownBoxes && platform::GetMessageBoxService() == &m_boxes) platform::SetMessageBoxService(nullptr);
}

bool CLaneServerStack::Start(std::string* error) {
  if (!platform::FileExists(platform::kSettingsFileName)) {
    *error = std::string("no ") + platform::kSettingsFileName + " in " + platform::GetWorkFolder() +
             " (run.sh writes a starter one)";
    return false;
  }
  if (!platform::GetSettings().LoadFile(platform::kSettingsFileName, error)) return false;

  if (!platform::CreateFolder("CORVANE_LOGS")) *error = "Unable to create Log Directory - logging disabled!";
  WriteLog(GetLogger(), "Server Startup %s", "VL 5.04");

  if (!g_ParamStore.LoadParamSettings()) {
    const CParamStoreError failure = g_ParamStore.GetStoreError();
    if (failure.code == PARAMSTORE_NO_DEFAULTS || failure.code == PARAMSTORE_READ_FAILED) {
      *error = "merchant parameters: " + failure.text;
      StopServices();
      return false;
    }
  }
  if (!g_CryptoService.StartCrypto()) {
    g_CryptoService.StopCrypto();
    *error = "Could Not Start Crypto API - see the log";
    StopServices();
    return false;
  }
  m_cryptoStarted = true;

  // No start without a reversal store that opens with its key and can be written: a start
  // without it could send a reversal a third time or lose one.
  if (!OpenReversalStore(error)) {
    WriteLog(GetLogger(), "%s", error->c_str());
    StopServices();
    return false;
  }
  if (!g_SspiInterface.Start()) {
    *error = "Could Not Start SSPI Interface - see the log";
    StopServices();
    return false;
  }
  m_sspiStarted = true;

  if (!m_control.StartInterfaces(m_progress)) {
    *error = m_control.LastFailure();
    StopServices();
    return false;
  }
  return true;
}

void CLaneServerStack::Stop() {
  if (m_control.HasServer()) m_control.StopInterfaces(m_progress);
  StopServices();
}

void CLaneServerStack::StopServices() {
  if (m_cryptoStarted) {
    g_CryptoService.StopCrypto();
    m_cryptoStarted = false;
  }
  if (m_sspiStarted) {
    g_SspiInterface.Stop();
    m_sspiStarted = false;
  }
}
