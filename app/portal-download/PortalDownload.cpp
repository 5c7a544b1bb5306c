#include "app/portal-download/PortalDownload.h"

#include "comms/portal/VornClient.h"
#include "comms/tls/SspiInterface.h"
#include "core/CryptoService.h"
#include "core/Logger.h"
#include "params/ParamStore.h"
#include "platform/Files.h"
#include "platform/Settings.h"

namespace {

constexpr char kSucceeded[] = "Parameters Successfully Loaded";
constexpr char kFailed[] = "Parameter Load Failed - ";

CPortalDownloadOutcome Failed(const std::string& why) { return {false, kFailed + why}; }

// Loads what the download needs; "" when all is ready, else the reason.
std::string Prepare(bool* cryptoStarted, bool* sspiStarted) {
  std::string error;
  if (!platform::FileExists(platform::kSettingsFileName)) {
    return std::string("no ") + platform::kSettingsFileName + " in " + platform::GetWorkFolder();
  }
  if (!platform::GetSettings().LoadFile(platform::kSettingsFileName, &error)) return error;
  platform::CreateFolder(kLogFolderName);  // without it the run goes on unlogged
  if (!g_ParamStore.LoadParamSettings()) {
    const CParamStoreError failure = g_ParamStore.GetStoreError();
    // The stored set cannot be read or the defaults are incomplete: a download would be judged
    // by, or overwrite, something support has to look at first.
    if (failure.code == PARAMSTORE_NO_DEFAULTS || failure.code == PARAMSTORE_READ_FAILED) {
      return "merchant parameters: " + failure.text;
    }
  }
  if (!g_CryptoService.StartCrypto()) {
    g_CryptoService.StopCrypto();
    return "Could Not Start Crypto API - see the log";
  }
  *cryptoStarted = true;
  if (!g_SspiInterface.Start()) return "the TLS package could not be started (see [tls] ca_file)";
  *sspiStarted = true;
  return "";
}

}  // namespace

CPortalDownloadOutcome RunPortalDownload() {
  bool cryptoStarted = false;
  bool sspiStarted = false;
  CPortalDownloadOutcome outcome;
  const std::string problem = Prepare(&cryptoStarted, &sspiStarted);
  if (!problem.empty()) {
    outcome = Failed(problem);
  } else {
    CVornClient client(g_SspiInterface.FunctionTable(), g_SspiInterface.Credentials());
    client.SetDownloadSucceeded(false);
    if (client.DownloadParameters()) client.SetDownloadSucceeded(true);
    client.Disconnect();
    outcome =
        client.GetDownloadSucceeded() ? CPortalDownloadOutcome{true, kSucceeded} : Failed(client.GetLastErrorText());
  }
  WriteLog(GetLogger(), "%s", outcome.text.c_str());
  if (sspiStarted) g_SspiInterface.Stop();
  if (cryptoStarted) g_CryptoService.StopCrypto();
  return outcome;
}
