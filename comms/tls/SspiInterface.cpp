#include "comms/tls/SspiInterface.h"

#include "platform/Files.h"
#include "platform/Settings.h"

using namespace platform;

// Only null fields are set here; Start does the work.
CSspiInterface g_SspiInterface;

CSspiInterface::~CSspiInterface() { Stop(); }

bool CSspiInterface::Start() {
  if (!LoadSecurityLibrary()) return false;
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
  record.dwFlags = SCH_CRED_NO_DEFAULT_CREDS | SCH_CRED_MANUAL_CRED_VALIDATION;
  std::string caFile = GetSettings().GetOr("tls", "ca_file", "");
  if (!caFile.empty()) caFile = ResolvePath(caFile);
  record.pszCaFile = caFile.empty() ? nullptr : caFile.c_str();
  return m_functionTable->AcquireCredentialsHandleA(UNISP_NAME_A, SECPKG_CRED_OUTBOUND, &record, &m_credentials) ==
         SEC_E_OK;
}
