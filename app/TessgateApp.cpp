#include "app/TessgateApp.h"

#include "app/MainFrame.h"
#include "app/QtServices.h"
#include "app/SetupParamsDlg.h"
#include "app/TrafficMessages.h"
#include "comms/portal/VornClient.h"
#include "comms/tls/SspiInterface.h"
#include "platform/Files.h"
#include "platform/MessageBox.h"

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
  platform::SetWorkFolder(workFolder);
  if (!m_startup.Start()) return false;
  CSetupParamsDlg::SetParameterDownload(DownloadFromPortal);
  m_frame = std::make_unique<CMainFrame>();
  m_frame->show();
  return true;
}

int CTessgateApp::ExitInstance() {
  m_frame.reset();
  CSetupParamsDlg::SetParameterDownload(nullptr);
  m_startup.Stop();
  m_pump.reset();
  if (m_boxes) platform::SetMessageBoxService(nullptr);
  m_boxes.reset();
  return 0;
}
