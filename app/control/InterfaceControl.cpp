/*
 * Brings the server's interfaces up one at a time and takes them down again, all on the calling
 * thread. StartInterfaces starts the workers before the lane server, so no lane can connect until
 * the host side runs. A step that fails once the reversal worker is up goes through
 * StopInterfaces, which copes with a half-started set. Failures reach the user through the
 * message-box service and the caller through m_lastFailure. The two classes at the end let the
 * same code run without a window.
 */
#include "app/control/InterfaceControl.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "app/control/QuitRequest.h"
#include "core/Logger.h"
#include "engine/TranQueue.h"
#include "engine/reversal/ReversalWorker.h"
#include "params/ConfigurationCheck.h"
#include "params/ParamSettings.h"
#include "params/ParamStore.h"
#include "platform/Files.h"
#include "platform/MessageBox.h"
#include "platform/Settings.h"
#include "platform/Socket.h"
#include "platform/Tick.h"
#include "posserver/PosServer.h"
#include "posserver/SessionLinks.h"

namespace {
constexpr uint32_t kClientPollMs = 500;
constexpr char kNotConfigured[] = "Configuration not Set! - Use Setup | Merchant Parameters";
constexpr char kQuitting[] = "The program is ending.";

// A parameter read as a number (a text that is no number reads 0).
int NumericParameter(unsigned number) {
  return CRequest::ReadDecimal(g_ParamStore.GetParamSettings().GetParamMap().GetParamValue(number));
}

// Why the lane port could not be listened on, naming the setting that chose it and what to do.
std::string LanePortFailure(int port, int socketError) {
  const std::string file = platform::ResolvePath(platform::kSettingsFileName);
  // Tells a port written in the file from the default, so a file that sets the default number
  // itself still reads "set in".
  const bool set = platform::GetSettings().Get("lanes", "port").has_value();
  std::string text = "[lanes] port " + std::to_string(port) +
                     (set ? " (set in " + file + ")" : " (the default; [lanes] port is not set in " + file + ")");
  switch (socketError) {
    case platform::WSAEADDRINUSE:
      return text +
             " is in use by another program. Stop the program that listens on it (a Tessgate server of "
             "another working folder, perhaps), or set another [lanes] port there and in the lanes.";
    case platform::WSAEACCES:
      return text +
             " may not be listened on by this user (ports below 1024 need privileges). Set a [lanes] port "
             "from 1024 up there and in the lanes.";
    default:
      return text + " could not be listened on (socket error " + std::to_string(socketError) + ").";
  }
}
}  // namespace

CInterfaceControl::CInterfaceControl() : m_reverseWorker(std::make_unique<CReverseWorker>()) {}

// The lane server goes first, so no lane is served while the workers stop. Nothing is polled or
// reported here; StopInterfaces is the orderly way down.
CInterfaceControl::~CInterfaceControl() {
  m_server.reset();
  m_dialBackup.Stop();
  m_processor.Stop();
  m_reverseWorker.reset();
}

// Returns the button chosen, which the "Retry?" loop in StartInterfaces acts on.
int CInterfaceControl::FailureBox(const std::string& text, unsigned type) {
  m_lastFailure = text;
  return platform::ShowMessageBox(text, type, 0);
}

bool CInterfaceControl::QuitRequested() const { return m_quit != nullptr && m_quit->IsRequested(); }

int CInterfaceControl::GetConnectionCount() const { return m_server ? m_server->GetConnectionCount() : 0; }

bool CInterfaceControl::StartInterfaces(IInterfaceProgress& progress) {
  m_lastFailure.clear();
  if (QuitRequested()) {
    m_lastFailure = kQuitting;
    return false;
  }
  if (!CheckConfiguration()) {
    m_lastFailure = kNotConfigured;
    return false;
  }
  // Transactions left from an earlier run are dropped before any worker starts.
  g_TranQueue.RemoveAll();
  progress.Begin();
  // Closes the progress on every return below. StopInterfaces makes its own Begin and End pair, so
  // in a start that fails the calls nest: Begin, Begin, End, End. A sink must cope with that.
  struct EndOnExit {
    IInterfaceProgress& progress;
    ~EndOnExit() { progress.End(); }
  } endOnExit{progress};
  // Asked to end while starting: nothing more starts, and what did is stopped in order.
  auto abandon = [&] {
    // Replaces any text a "Retry?" box left, so LastFailure names the request to end.
    m_lastFailure = kQuitting;
    StopInterfaces(progress);
    return false;
  };

  progress.SetMessage("Starting the Server Transaction Reversal Thread ...");
  // This is the first thing started, so its failure returns without StopInterfaces.
  if (!m_reverseWorker->Start()) {
    FailureBox("Failed to Server Transaction Reversal Thread!", platform::MB_OK);
    WriteLog(GetLogger(), "%s", "Failed to Server Transaction Reversal Thread!");
    return false;
  }

  if (QuitRequested()) return abandon();
  // Changes only the message: the ValueLink worker is started for method 2 as well.
  const bool dialOnly = NumericParameter(PARAM_TRANSPORT_METHOD) == 2;
  progress.SetMessage(dialOnly ? "Attempting to Start Main Worker..." : "Attempting to Connect to ValueLink ...");
  // Repeats until the worker starts or the answer is not Yes. The request to end is looked at
  // before the box, so nobody is asked in vain, and after a Yes, since it may have come while the
  // box was open. The headless box answers No, so there one failure ends the start.
  while (!m_processor.Start()) {
    if (QuitRequested()) return abandon();
    if (FailureBox(m_processor.GetLastError() + "\r\n   Retry?", platform::MB_YESNO) != platform::IDYES) {
      StopInterfaces(progress);
      return false;
    }
    if (QuitRequested()) return abandon();
  }
  if (QuitRequested()) return abandon();

  const int transport = NumericParameter(PARAM_TRANSPORT_METHOD);
  // Methods 1 and 2 need the dial worker. Any other value skips it, including a text that is no
  // number, which reads 0.
  if (transport == 1 || transport == 2) {
    progress.SetMessage("Starting Dial Backup Support...");
    if (!m_dialBackup.Start(NumericParameter(PARAM_MODEM_COM_PORT))) {
      FailureBox(m_dialBackup.GetLastError(), platform::MB_OK);
      StopInterfaces(progress);
      return false;
    }
    // Set only after a successful start, so DialBackup() gives nullptr until the worker runs.
    m_dialStarted = true;
  }

  if (QuitRequested()) return abandon();
  progress.SetMessage("Initializing Client TCP/IP Interface....");
  std::string portError;
  const int port = GetLanePortSetting(platform::GetSettings(), &portError);
  // A negative port means the setting was refused, with the reason in portError. The workers are
  // stopped before the box opens, so none runs while it waits for an answer.
  if (port < 0) {
    StopInterfaces(progress);
    FailureBox(portError, platform::MB_OK);
    return false;
  }
  if (!m_server) m_server = std::make_unique<CPosServer>(GetServerLinks());
  m_server->SetMaxConnections(kPosServerMaxConnections);
  const int result = m_server->Start(static_cast<uint16_t>(port));
  if (result != 0) {
    // Built now, because the server that holds the socket error is destroyed a few lines down.
    const std::string reason = LanePortFailure(port, m_server->GetListenError());
    WriteLog(GetLogger(), "Failed to initialize TCP/IP Server (%d) interface return code: %d.", port, result);
    WriteLog(GetLogger(), "%s", reason.c_str());
    FailureBox("Failed to start TCP/IP Server(" + std::to_string(port) + ")!\r\n" + reason, platform::MB_OK);
    // With no server left, StopInterfaces has no accept thread to stop and StopServerSessions
    // returns at once, which spares a failed start the 5000 ms watch for late lanes.
    m_server.reset();
    StopInterfaces(progress);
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
  // A result of 1 is reported but does not end the stop. The box bypasses FailureBox, so the
  // reason of a failed start stays in m_lastFailure.
  if (m_server && m_server->Stop() == 1)
    platform::ShowMessageBox("Error Stopping TCP/IP Accept thread!", platform::MB_OK, 0);

  progress.SetMessage("Shutting down the Server Transaction Reversal Thread ...");
  m_reverseWorker->Stop();
  progress.SetMessage("Shutting down VALUELINK Interface ...");
  m_processor.Stop();
  progress.SetMessage("Shutting down Dial Backup...");
  m_dialBackup.Stop();
  m_dialStarted = false;
  // The host side has stopped: what it finished after the reversal worker stopped is settled,
  // and the reversals it never sent go back to wait for the next start.
  m_reverseWorker->SettleAfterHostSideStopped();

  progress.SetMessage("Shutting down Clients...");
  // The sessions outlast the workers, so a lane with a transaction in flight is still connected
  // while the ValueLink worker finishes it.
  StopServerSessions(progress);
  m_port = -1;
  WriteLog(GetLogger(), "Interfaces Stopped.");
  progress.End();
}

void CInterfaceControl::StopServerSessions(IInterfaceProgress& progress) {
  if (!m_server) return;
  // Must come before the count is polled: it tells the sessions to close, and the loop waits for
  // the last of them to go.
  m_server->SetShuttingDown(true);
  while (m_server->GetConnectionCount() > 0) progress.Pause(kClientPollMs);
  // A lane that was in the middle of connecting may still show up: keep watching a while.
  const uint32_t start = platform::GetTickCount();
  // The time runs from when the count first reached zero and is not restarted by a late lane. With
  // 5000 ms and pauses of 500 ms, the count is looked at about ten times.
  while (platform::TickElapsed(start, platform::GetTickCount()) < m_clientDrainMs) {
    // A drain time shorter than one poll is not stretched to it: a drain of 50 ms pauses 50, not
    // 500.
    progress.Pause(kClientPollMs < m_clientDrainMs ? kClientPollMs : m_clientDrainMs);
    while (m_server->GetConnectionCount() > 0) progress.Pause(kClientPollMs);
  }
  m_server.reset();
}

int CHeadlessMessageBox::Show(const std::string& text, unsigned type, unsigned /*helpId*/) {
  std::fprintf(stderr, "[%s] %s\n", platform::kMessageBoxTitle, text.c_str());
  // The mask leaves only the button set, so a box with an icon is answered like one without.
  switch (type & platform::MB_TYPEMASK) {
    case platform::MB_YESNO:
    case platform::MB_YESNOCANCEL:
      return platform::IDNO;
    case platform::MB_OK:
      return platform::IDOK;
    default:
      return platform::IDCANCEL;
  }
}

// The text goes in as an argument, so a percent sign in it is not read as a format.
void CLoggingProgress::SetMessage(const std::string& text) { WriteLog(GetLogger(), "%s", text.c_str()); }

void CLoggingProgress::Pause(uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}
