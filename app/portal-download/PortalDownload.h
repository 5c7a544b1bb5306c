// One parameter download run outside the desktop program: in the working folder (set before
// the call) it loads tessgate.ini, opens the log, loads the stored parameter set (the local
// definitions the reply is judged by), starts the crypto service and the TLS package, runs
// CVornClient::DownloadParameters against the configured portal and stops everything again. A
// downloaded set is stored in MerchantParams.dat and is in force at the server's next start.
#pragma once

#include <string>

struct CPortalDownloadOutcome {
  bool stored = false;
  // "Parameters Successfully Loaded", or "Parameter Load Failed - " and the reason.
  std::string text;
};

CPortalDownloadOutcome RunPortalDownload();
