#include "app/control/InterfaceControl.h"

#include <chrono>
#include <thread>

#include "core/Logger.h"
#include "engine/ReversalWorker.h"
#include "engine/TranQueue.h"
#include "params/ConfigurationCheck.h"
#include "platform/MessageBox.h"
#include "platform/Settings.h"
#include "platform/Tick.h"
#include "posserver/PosServer.h"
#include "posserver/SessionLinks.h"

namespace {
constexpr uint32_t kClientPollMs = 500;
}

CInterfaceControl::CInterfaceControl() : m_reverseWorker(std::make_unique<CReverseWorker>()) {}

CInterfaceControl::~CInterfaceControl() {
  m_server.reset();
  m_reverseWorker.reset();
}

int CInterfaceControl::GetConnectionCount() const { return m_server ? m_server->GetConnectionCount() : 0; }

bool CInterfaceControl::StartInterfaces(IInterfaceProgress& progress) {
  if (!CheckConfiguration()) return false;
  g_TranQueue.RemoveAll();
  progress.Begin();
  struct EndOnExit {
    IInterfaceProgress& progress;
    ~EndOnExit() { progress.End(); }
  } endOnExit{progress};

  progress.SetMessage("Starting the Server Transaction Reversal Thread ...");
  if (!m_reverseWorker->Start()) {
    platform::ShowMessageBox("Failed to Server Transaction Reversal Thread!", platform::MB_OK, 0);
    WriteLog(GetLogger(), "%s", "Failed to Server Transaction Reversal Thread!");
    return false;
  }

  progress.SetMessage("Initializing Client TCP/IP Interface....");
  std::string portError;
  const int port = GetLanePortSetting(platform::GetSettings(), &portError);
  if (port < 0) {
    StopInterfaces(progress);
    platform::ShowMessageBox(portError, platform::MB_OK, 0);
    return false;
  }
  if (!m_server) m_server = std::make_unique<CPosServer>(GetServerLinks());
  m_server->SetMaxConnections(kPosServerMaxConnections);
  const int result = m_server->Start(static_cast<uint16_t>(port));
  if (result != 0) {
    platform::ShowMessageBox("Failed to start TCP/IP Server(" + std::to_string(port) + ")!", platform::MB_OK, 0);
    m_server.reset();
    StopInterfaces(progress);
    WriteLog(GetLogger(), "Failed to initialize TCP/IP Server (%d) interface return code: %d.", port, result);
    return false;
  }
  m_port = m_server->GetPort();
  WriteLog(GetLogger(), "TCP/IP Server (%d) initialized successfully.", m_port);
  WriteLog(GetLogger(), "Interfaces initialized successfully.");
  return true;
}

void CInterfaceControl::StopInterfaces(IInterfaceProgress& progress) {
  progress.Begin();
  progress.SetMessage("Stopping New Client Connections ...");
  if (m_server && m_server->Stop() == 1)
    platform::ShowMessageBox("Error Stopping TCP/IP Accept thread!", platform::MB_OK, 0);

  progress.SetMessage("Shutting down the Server Transaction Reversal Thread ...");
  m_reverseWorker->Stop();
  progress.SetMessage("Shutting down VALUELINK Interface ...");
  progress.SetMessage("Shutting down Dial Backup...");
  // The host side has stopped: what it finished after the reversal worker stopped is settled,
  // and the reversals it never sent go back to wait for the next start.
  m_reverseWorker->SettleAfterHostSideStopped();

  progress.SetMessage("Shutting down Clients...");
  StopServerSessions(progress);
  m_port = -1;
  WriteLog(GetLogger(), "Interfaces Stopped.");
  progress.End();
}

void CInterfaceControl::StopServerSessions(IInterfaceProgress& progress) {
  if (!m_server) return;
  m_server->SetShuttingDown(true);
  while (m_server->GetConnectionCount() > 0) progress.Pause(kClientPollMs);
  // A lane that was in the middle of connecting may still show up: keep watching a while.
  const uint32_t start = platform::GetTickCount();
  while (platform::TickElapsed(start, platform::GetTickCount()) < m_clientDrainMs) {
    progress.Pause(kClientPollMs < m_clientDrainMs ? kClientPollMs : m_clientDrainMs);
    while (m_server->GetConnectionCount() > 0) progress.Pause(kClientPollMs);
  }
  m_server.reset();
}

void CLoggingProgress::SetMessage(const std::string& text) { WriteLog(GetLogger(), "%s", text.c_str()); }

void CLoggingProgress::Pause(uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}
