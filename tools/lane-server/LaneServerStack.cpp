/*
 * Brings the parts of the lane server up in dependency order and takes them down again. The flags
 * and owning pointers record what has been started; Stop consults them, so Start can call it from
 * a failure halfway through. The POS server comes last in Start, so lanes are accepted only once
 * the workers behind it run.
 */
#include "tools/lane-server/LaneServerStack.h"

#include "comms/DialBackup.h"
#include "comms/SspiInterface.h"
#include "core/CryptoService.h"
#include "core/Logger.h"
#include "engine/Reversal.h"
#include "engine/ReversalWorker.h"
#include "engine/TranQueue.h"
#include "params/ParamStore.h"
#include "platform/Files.h"
#include "platform/Settings.h"
#include "posserver/PosServer.h"

CLaneServerStack::CLaneServerStack() = default;

CLaneServerStack::~CLaneServerStack() { Stop(); }

bool CLaneServerStack::Start(std::string* error) {
  if (!platform::FileExists(platform::kSettingsFileName)) {
    *error = std::string("no ") + platform::kSettingsFileName + " in " + platform::GetWorkFolder() +
             " (run.sh writes a starter one)";
    return false;
  }
  if (!platform::GetSettings().LoadFile(platform::kSettingsFileName, error)) return false;
  // Up to here nothing has been started, so these failures return without calling Stop.
  const int port = GetLanePortSetting(platform::GetSettings(), error);
  if (port < 0) return false;

  // Not fatal: the text is set but the start goes on, so callers must judge by the return value
  // and not by whether *error is empty.
  if (!platform::CreateFolder("CORVANE_LOGS")) *error = "Unable to create Log Directory - logging disabled!";
  WriteLog(GetLogger(), "Server Startup %s", "VL 5.04");

  if (!g_ParamStore.LoadParamSettings()) {
    const CParamStoreError failure = g_ParamStore.GetStoreError();
    // Only these two failures end the start; with another store error it continues.
    if (failure.code == PARAMSTORE_NO_DEFAULTS || failure.code == PARAMSTORE_READ_FAILED) {
      *error = "merchant parameters: " + failure.text;
      Stop();
      return false;
    }
  }
  if (!g_CryptoService.StartCrypto()) {
    // The flag is not set yet, so Stop would pass over the crypto service; it is stopped directly
    // here.
    g_CryptoService.StopCrypto();
    *error = "Could Not Start Crypto API - see the log";
    Stop();
    return false;
  }
  m_cryptoStarted = true;

  // No start without a reversal store that opens with its key and can be written: a start
  // without it could send a reversal a third time or lose one.
  if (!OpenReversalStore(error)) {
    WriteLog(GetLogger(), "%s", error->c_str());
    Stop();
    return false;
  }

  // Emptied before the workers start, so they do not meet records left by an earlier run in this
  // process.
  g_TranQueue.RemoveAll();
  m_reverseWorker = std::make_unique<CReverseWorker>();
  // The member is assigned before the start is tried, so after a failure Stop still calls the
  // worker's Stop and settle methods. The dial worker and the server are handled the same way.
  if (!m_reverseWorker->Start()) {
    *error = "The ReverseWorker thread could NOT be started.";
    Stop();
    return false;
  }
  if (!g_SspiInterface.Start()) {
    *error = "Could Not Start SSPI Interface - see the log";
    Stop();
    return false;
  }
  m_sspiStarted = true;
  if (!m_processor.Start()) {
    *error = "the ValueLink worker did not start: " + m_processor.GetLastError();
    Stop();
    return false;
  }
  m_processorStarted = true;
  // Transport method 1 (IP with dial backup) or 2 (dial only): the dial worker on the COM port
  // of parameter 15.
  const CParamMap params = g_ParamStore.GetParamSettings().GetParamMap();
  const int transport = CRequest::ReadDecimal(params.GetParamValue(PARAM_TRANSPORT_METHOD));
  if (transport == 1 || transport == 2) {
    WriteLog(GetLogger(), "Starting Dial Backup Support...");
    m_dialBackup = std::make_unique<CDialBackup>();
    if (!m_dialBackup->Start(CRequest::ReadDecimal(params.GetParamValue(PARAM_MODEM_COM_PORT)))) {
      *error = "the dial backup worker did not start: " + m_dialBackup->GetLastError();
      WriteLog(GetLogger(), "%s", error->c_str());
      Stop();
      return false;
    }
  }

  m_server = std::make_unique<CPosServer>(GetServerLinks());
  m_server->SetMaxConnections(kPosServerMaxConnections);
  const int result = m_server->Start(static_cast<uint16_t>(port));
  if (result != 0) {
    WriteLog(GetLogger(), "Failed to initialize TCP/IP Server (%d) interface return code: %d.", port, result);
    *error = "Failed to start TCP/IP Server(" + std::to_string(port) + ")! return code " + std::to_string(result);
    Stop();
    return false;
  }
  m_port = m_server->GetPort();
  WriteLog(GetLogger(), "TCP/IP Server (%d) initialized successfully.", m_port);
  return true;
}

// Pointers are reset and flags cleared along the way, so a second call, such as the one from the
// destructor, finds nothing to do.
void CLaneServerStack::Stop() {
  if (m_server) m_server->Stop();  // no new lanes
  // Stopped here but kept alive, because it has to settle after the ValueLink and dial workers
  // have stopped.
  if (m_reverseWorker) m_reverseWorker->Stop();
  if (m_processorStarted) {
    m_processor.Stop();
    m_processorStarted = false;
  }
  if (m_dialBackup) {
    m_dialBackup->Stop();
    m_dialBackup.reset();
  }
  if (m_reverseWorker) {
    m_reverseWorker->SettleAfterHostSideStopped();
    m_reverseWorker.reset();
  }
  if (m_server) {
    // The server object outlives the workers and goes before the crypto service stops, so sessions
    // that are still ending keep that service.
    m_server->SetShuttingDown(true);
    m_server.reset();  // returns once every lane session has ended
  }
  if (m_cryptoStarted) {
    g_CryptoService.StopCrypto();
    m_cryptoStarted = false;
  }
  if (m_sspiStarted) {
    g_SspiInterface.Stop();
    m_sspiStarted = false;
  }
  m_port = -1;
}
