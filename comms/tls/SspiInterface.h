// CSspiInterface: the program's one door to the TLS package. Start loads the package's function
// table and acquires the one set of client credentials (TLS 1.2, no client certificate, the
// server's certificate left to the clients to check, the trust store extended by the CA file of
// [tls] ca_file) that every TLS client uses; Stop frees them. g_SspiInterface is the one
// instance: the application starts it during start-up and stops it at the end.
// Start and Stop run on the user-interface thread before the first and after the last TLS
// client; in between the table and the credential handle are read by many threads at once.
#pragma once

#include <string>

#include "platform/Tls.h"

class CSspiInterface {
public:
  // Where the package's table comes from (tests substitute one).
  using Loader = platform::PSecurityFunctionTableA (*)();

  CSspiInterface() = default;
  virtual ~CSspiInterface();
  CSspiInterface(const CSspiInterface&) = delete;
  CSspiInterface& operator=(const CSspiInterface&) = delete;

  // Loads the table and acquires the credentials; false on either failure (after a failed
  // acquisition everything is released again), with the reason in LastError.
  bool Start();
  // Frees the credentials when held, then the table. Harmless when repeated. Always true.
  bool Stop();
  bool LoadSecurityLibrary();
  void FreeSecurityLibrary();
  bool AcquireCredentials();

  // Valid from a successful Start until Stop.
  platform::PSecurityFunctionTableA FunctionTable() const { return m_functionTable; }
  platform::CredHandle* Credentials() { return &m_credentials; }
  bool HasCredentials() const { return m_credentialsAcquired; }

  // Why the last Start failed, in words for the start-up message ("" after a success): a
  // [tls] ca_file that cannot be loaded is named with the settings file and the reason.
  const std::string& LastError() const { return m_lastError; }

  void SetLoaderForTest(Loader loader) { m_loader = loader; }

private:
  bool m_libraryLoaded = false;
  platform::PSecurityFunctionTableA m_functionTable = nullptr;
  platform::CredHandle m_credentials;
  bool m_credentialsAcquired = false;
  Loader m_loader = nullptr;
  std::string m_lastError;
};

extern CSspiInterface g_SspiInterface;
