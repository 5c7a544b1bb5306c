#include "app/TessgateApp.h"

#include "app/MainFrame.h"
#include "app/QtServices.h"
#include "app/SetupParamsDlg.h"
#include "app/TrafficMessages.h"
#include "comms/portal/VornClient.h"
#include "comms/tls/SspiInterface.h"
#include "engine/reversal/Reversal.h"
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
  const bool fromMenu = m_frame && m_frame->ClosedFromMenu();
  m_frame.reset();
  CSetupParamsDlg::SetParameterDownload(nullptr);
  m_startup.Stop();
  // The reversal store's last write failed: the stop logged and printed it; the one who chose
  // File, Exit is told in a box as well (a stop signal has nobody at the window to tell).
  const size_t unwritten = m_startup.UnwrittenReversals();
  if (unwritten != 0 && fromMenu && (!m_boxes || CQtMessageBoxService::BoxesAreSeen()))
    platform::ShowMessageBox(UnwrittenReversalsText(unwritten), platform::MB_OK | platform::MB_ICONHAND, 0);
  m_pump.reset();
  if (m_boxes) platform::SetMessageBoxService(nullptr);
  m_boxes.reset();
  return unwritten != 0 ? 1 : 0;
}
