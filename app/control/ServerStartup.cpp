/*
 * Starts the services of the process one after another and releases them in reverse. Steps that
 * succeed set flags, and Stop releases what the flags show, so it serves a full run, a half-done
 * start and a repeated call alike. A failure that ends the start goes through Fail, which shows
 * the box, calls Stop and returns false for the caller to pass on.
 */
#include "app/control/ServerStartup.h"

#include <cstring>

#include "comms/tls/SspiInterface.h"
#include "core/CryptoService.h"
#include "core/Logger.h"
#include "core/ProgramIdentity.h"
#include "engine/reversal/Reversal.h"
#include "params/ParamStore.h"
#include "platform/Files.h"
#include "platform/MessageBox.h"
#include "platform/Settings.h"

namespace {

constexpr char kOneInstanceText[] = "Only one instance of Tessgate TCP may be run at a time!";
constexpr char kNoLogFolderText[] = "Unable to create Log Directory - logging disabled!";
constexpr char kNoCryptoText[] =
    "Could Not Start Crypto API \r\nEnsure that 128 bit encryption is installed.- FATAL Error!!";
constexpr char kNoSspiText[] = "Could Not Start SSPI \r\nEnsure that 128 bit encryption is installed.- FATAL Error!!";

}  // namespace

bool CServerStartup::Fail(const std::string& text, unsigned boxType) {
  m_lastFailure = text;
  // The log is this server's only once the folder's lock is held; its lines stay one line each.
  if (m_started) {
    std::string line = text;
    // "A\r\nB" is logged as "A B"; the box below keeps the line break.
    for (size_t at = line.find("\r\n"); at != std::string::npos; at = line.find("\r\n", at)) line.replace(at, 2, " ");
    WriteLog(GetLogger(), "%s", line.c_str());
  }
  // The box opens while the locks are still held; Stop then releases them.
  platform::ShowMessageBox(text, boxType, 0);
  Stop();
  return false;
}

bool CServerStartup::TakeFolderLock() {
  const std::string path = platform::ResolvePath(kFolderLockFileName);
  long holder = 0;
  int error = 0;
  if (m_folderLock.AcquireFile(path, &holder, &error)) return true;
  std::string text = "The working folder " + platform::GetWorkFolder() + " is in use by another Tessgate server";
  if (holder > 0) text += " (process id " + std::to_string(holder) + ")";
  // An error number means the lock file itself failed, so this text replaces the one about another
  // server. A holder of 0 just leaves out the process id.
  if (error != 0) {
    text = "The working folder's lock " + path + " cannot be taken: " + std::strerror(error);
  }
  text += ".";
  return Fail(text, platform::MB_OK | platform::MB_ICONHAND);
}

bool CServerStartup::LoadSettings() {
  std::string error;
  // Looked at first, so a missing file gets instructions instead of a read error.
  if (!platform::FileExists(platform::kSettingsFileName)) {
    return Fail(std::string("No ") + platform::kSettingsFileName + " in " + platform::GetWorkFolder() +
                    ".\r\nThe settings file holds the pass phrases the lanes and the portal share: write one as "
                    "README.md's \"Pointing the program at a real site\" shows, or run ./run.sh for a demo site.",
                platform::MB_OK | platform::MB_ICONHAND);
  }
  if (!platform::GetSettings().LoadFile(platform::kSettingsFileName, &error))
    return Fail(error, platform::MB_OK | platform::MB_ICONHAND);
  return true;
}

bool CServerStartup::Start() {
  m_lastFailure.clear();
  m_startWarning.clear();
  // Stop sets this count only when the store was opened, so without the reset a start that fails
  // early would still report the previous run's number.
  m_unwrittenReversals = 0;
  if (m_singleInstance && !m_instanceLock.Acquire(kInstanceLockName)) return Fail(kOneInstanceText, platform::MB_OK);
  if (!TakeFolderLock()) return false;
  // From here on Fail and Stop write to the log, so a settings failure is logged too.
  m_started = true;
  if (!LoadSettings()) return false;

  if (!platform::CreateFolder(kLogFolderName)) {
    m_startWarning = kNoLogFolderText;
    platform::ShowMessageBox(kNoLogFolderText, platform::MB_OK, 0);
  }
  // A parameter set that cannot be read (or whose defaults cannot be made) would put the
  // defaults in force over the merchant's own: no start then.
  if (!g_ParamStore.LoadParamSettings()) {
    const CParamStoreError failure = g_ParamStore.GetStoreError();
    // Only these two codes end the start; after another load failure it goes on.
    if (failure.code == PARAMSTORE_NO_DEFAULTS || failure.code == PARAMSTORE_READ_FAILED) {
      return Fail("Merchant parameters: " + failure.text, platform::MB_OK | platform::MB_ICONHAND);
    }
  }
  if (!g_CryptoService.StartCrypto()) {
    // Called directly, since m_cryptoStarted is still false and the Stop inside Fail would skip
    // it. The TLS package below is handled the same way.
    g_CryptoService.StopCrypto();
    return Fail(kNoCryptoText, platform::MB_OK);
  }
  m_cryptoStarted = true;
  // No start without a reversal store that opens with its key and can be written: a start
  // without it could lose a reversal or send one a third time.
  std::string error;
  if (!OpenReversalStore(&error)) return Fail(error, platform::MB_OK | platform::MB_ICONHAND);
  m_storeOpened = true;
  if (!g_SspiInterface.Start()) {
    const std::string reason = g_SspiInterface.LastError();
    g_SspiInterface.Stop();
    return Fail(std::string(kNoSspiText) + (reason.empty() ? "" : "\r\n" + reason), platform::MB_OK);
  }
  m_sspiStarted = true;
  WriteLog(GetLogger(), "Server Startup %s", kVersionText);
  return true;
}

void CServerStartup::Stop() {
  if (m_sspiStarted) g_SspiInterface.Stop();
  m_sspiStarted = false;
  // Closed while the crypto service still runs, as it was opened. A second Stop, such as the
  // destructor's, skips this and keeps the count.
  if (m_storeOpened) m_unwrittenReversals = CloseReversalStore();
  m_storeOpened = false;
  if (m_cryptoStarted) g_CryptoService.StopCrypto();
  m_cryptoStarted = false;
  // Logged before the folder lock is released, so the line cannot land in the log of a server that
  // takes the folder next.
  if (m_started) WriteLog(GetLogger(), "Server Shutdown . . .");
  m_started = false;
  m_folderLock.Release();
  m_instanceLock.Release();
}
