#include "app/TessgateApp.h"

#include "app/MainFrame.h"
#include "app/QtServices.h"
#include "app/SetupParamsDlg.h"
#include "app/TrafficMessages.h"
#include "comms/portal/VornClient.h"
#include "comms/tls/SspiInterface.h"
#include "core/CryptoService.h"
#include "core/Logger.h"
#include "engine/reversal/Reversal.h"
#include "params/ParamStore.h"
#include "platform/Files.h"
#include "platform/MessageBox.h"
#include "platform/Settings.h"

namespace {

// One parameter download from the portal, on the Setup dialog's download thread: the client is
// made, used and closed there.
bool DownloadFromPortal(std::string* errorText) {
  CVornClient client(g_SspiInterface.FunctionTable(), g_SspiInterface.Credentials());
  client.SetDownloadSucceeded(false);
  if (client.DownloadParameters()) client.SetDownloadSucceeded(true);
  client.Disconnect();
  if (!client.GetDownloadSucceeded()) *errorText = client.GetLastErrorText();
  return client.GetDownloadSucceeded();
}

}  // namespace

CTessgateApp::CTessgateApp() = default;

CTessgateApp::~CTessgateApp() { m_frame.reset(); }

bool CTessgateApp::InitInstance(const std::string& workFolder, bool installQtBoxes) {
  if (installQtBoxes) {
    m_boxes = std::make_unique<CQtMessageBoxService>();
    platform::SetMessageBoxService(m_boxes.get());
  }
  m_pump = std::make_unique<CQtMessagePump>();
  if (!m_instanceLock.Acquire(kInstanceLockName)) {
    platform::ShowMessageBox("Only one instance of Tessgate TCP may be run at a time!", platform::MB_OK, 0);
    return false;
  }
  platform::SetWorkFolder(workFolder);
  std::string error;
  if (!platform::FileExists(platform::kSettingsFileName)) {
    platform::ShowMessageBox(std::string("No ") + platform::kSettingsFileName + " in " + platform::GetWorkFolder() +
                                 ".\r\nThe settings file holds the pass phrases the lanes and the portal share.",
                             platform::MB_OK | platform::MB_ICONHAND, 0);
    return false;
  }
  if (!platform::GetSettings().LoadFile(platform::kSettingsFileName, &error)) {
    platform::ShowMessageBox(error, platform::MB_OK | platform::MB_ICONHAND, 0);
    return false;
  }
  m_started = true;
  if (!platform::CreateFolder("CORVANE_LOGS"))
    platform::ShowMessageBox("Unable to create Log Directory - logging disabled!", platform::MB_OK, 0);
  g_ParamStore.LoadParamSettings();
  if (!g_CryptoService.StartCrypto()) {
    g_CryptoService.StopCrypto();
    platform::ShowMessageBox(
        "Could Not Start Crypto API \r\nEnsure that 128 bit encryption is installed.- FATAL Error!!", platform::MB_OK,
        0);
    return false;
  }
  m_cryptoStarted = true;
  // No start without a reversal store that opens with its key and can be written: a start
  // without it could lose a reversal or send one a third time.
  if (!OpenReversalStore(&error)) {
    WriteLog(GetLogger(), "%s", error.c_str());
    platform::ShowMessageBox(error, platform::MB_OK | platform::MB_ICONHAND, 0);
    return false;
  }
  if (!g_SspiInterface.Start()) {
    g_SspiInterface.Stop();
    platform::ShowMessageBox("Could Not Start SSPI \r\nEnsure that 128 bit encryption is installed.- FATAL Error!!",
                             platform::MB_OK, 0);
    return false;
  }
  m_sspiStarted = true;
  CSetupParamsDlg::SetParameterDownload(DownloadFromPortal);
  m_frame = std::make_unique<CMainFrame>();
  m_frame->show();
  WriteLog(GetLogger(), "Server Startup %s", kVersionText);
  return true;
}

int CTessgateApp::ExitInstance() {
  m_frame.reset();
  CSetupParamsDlg::SetParameterDownload(nullptr);
  if (m_sspiStarted) g_SspiInterface.Stop();
  m_sspiStarted = false;
  if (m_cryptoStarted) g_CryptoService.StopCrypto();
  m_cryptoStarted = false;
  m_instanceLock.Release();
  // A copy that was refused never ran: the running copy's log is not told of a shutdown.
  if (m_started) WriteLog(GetLogger(), "Server Shutdown . . .");
  m_started = false;
  m_pump.reset();
  if (m_boxes) platform::SetMessageBoxService(nullptr);
  m_boxes.reset();
  return 0;
}
