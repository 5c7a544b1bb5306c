/*
 * Holds the credentials that outbound TLS sessions share. Starting fetches the function table
 * first, since acquiring and freeing the credentials both go through it, and stopping works in the
 * reverse order. A flag records whether the handle is held, so that stopping after a failed start
 * does not free something that was never acquired.
 */
#include "comms/tls/SspiInterface.h"

#include "core/TextHelpers.h"
#include "platform/Files.h"
#include "platform/Settings.h"
#include "platform/TlsCaFile.h"

using namespace platform;

// Only null fields are set here; Start does the work.
CSspiInterface g_SspiInterface;

CSspiInterface::~CSspiInterface() { Stop(); }

bool CSspiInterface::Start() {
  m_lastError.clear();
  if (!LoadSecurityLibrary()) {
    m_lastError = "The TLS package's function table could not be loaded.";
    return false;
  }
  // The flag is cleared before Stop runs, so Stop skips the credential handle and only drops the
  // table.
  if (!AcquireCredentials()) {
    m_credentialsAcquired = false;
    Stop();
    return false;
  }
  m_credentialsAcquired = true;
  return true;
}

bool CSspiInterface::Stop() {
  if (m_credentialsAcquired && m_functionTable) m_functionTable->FreeCredentialsHandle(&m_credentials);
  m_credentialsAcquired = false;
  FreeSecurityLibrary();
  return true;
}

bool CSspiInterface::LoadSecurityLibrary() {
  // The package is linked in; "loading" it is fetching its table.
  Loader loader = m_loader ? m_loader : &InitSecurityInterfaceA;
  m_libraryLoaded = true;
  m_functionTable = loader();
  return m_functionTable != nullptr;
}

void CSspiInterface::FreeSecurityLibrary() {
  if (m_libraryLoaded) {
    m_libraryLoaded = false;
    m_functionTable = nullptr;
  }
}

bool CSspiInterface::AcquireCredentials() {
  if (!m_functionTable) return false;
  SCHANNEL_CRED record;
  record.dwVersion = SCHANNEL_CRED_VERSION;
  // TLS 1.2 only: 1.0 and 1.1 are deprecated, 1.3 is not offered.
  record.grbitEnabledProtocols = SP_PROT_TLS1_2_SERVER | SP_PROT_TLS1_2_CLIENT;
  // With manual validation the package does not judge the server's certificate, so a client has to
  // call CheckServerCertificate after the handshake.
  record.dwFlags = SCH_CRED_NO_DEFAULT_CREDS | SCH_CRED_MANUAL_CRED_VALIDATION;
  std::string caFile = GetSettings().GetOr("tls", "ca_file", "");
  if (!caFile.empty()) caFile = ResolvePath(caFile);
  // The record only borrows this pointer, so caFile has to stay alive and unchanged until the
  // acquire call below has returned.
  record.pszCaFile = caFile.empty() ? nullptr : caFile.c_str();
  const SECURITY_STATUS status =
      m_functionTable->AcquireCredentialsHandleA(UNISP_NAME_A, SECPKG_CRED_OUTBOUND, &record, &m_credentials);
  if (status == SEC_E_OK) return true;
  // The file is examined only after a failure, to tell a bad CA file from another cause. When no
  // problem is found in it, the message gives the status instead.
  const std::string problem = caFile.empty() ? "" : CaFileProblem(caFile);
  if (!problem.empty()) {
    m_lastError = "[tls] ca_file in " + ResolvePath(kSettingsFileName) + " names " + caFile + ", which " + problem +
                  ". Name a PEM file of the hosts' CA certificates there, or remove the line to trust the "
                  "system's store alone.";
  } else {
    m_lastError =
        FormatString("The TLS client credentials could not be acquired (status 0x%x).", static_cast<unsigned>(status));
  }
  return false;
}
