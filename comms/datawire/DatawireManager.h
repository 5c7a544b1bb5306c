// CDatawireManager: the three Datawire operations the ValueLink worker needs above one
// connection: service discovery (ask the discovery host of parameter 7, else 8, for the VXN
// host URLs, ping each on a connection of its own and put the two fastest into g_HostList), the
// ping of one host, and the exchange of one ValueLink host message as a VXN transaction with a
// fresh STAN from g_StanFile. Each operation leaves its outcome in the last result, a
// CDatawireError the caller reads afterwards. A manager is short-lived and belongs to the one
// thread that made it; the shared objects it touches (g_HostList, g_StanFile, the parameter
// store, the logger) guard themselves.
#pragma once

#include <cstdint>
#include <string>

class CDatawireClient;
class CRequest;

// The outcome of the manager's last operation.
struct CDatawireError {
  std::string text;       // the decoded reply payload after a successful transaction
  int32_t code = -1;      // the client's last error code after a failure
  std::string message;    // the client's last error text (or the discovery attempt lines)
  bool datawire = false;  // the failure was named by the Datawire service
  // After a transaction: the request went out and a response came back but could not be read
  // as a host reply (an HTTP status other than 200, a missing payload, an unrecognised status),
  // so the host may have acted on it.
  bool unreadReply = false;

  CDatawireError() = default;
  CDatawireError(std::string t, std::string m, int32_t c, bool flag)
      : text(std::move(t)), code(c), message(std::move(m)), datawire(flag) {}
};

class CDatawireManager {
public:
  CDatawireManager() = default;
  virtual ~CDatawireManager() = default;
  CDatawireManager(const CDatawireManager&) = delete;
  CDatawireManager& operator=(const CDatawireManager&) = delete;

  CDatawireError GetLastError() const { return m_lastResult; }
  // The host's score in ms (the ping exchange's time plus its TransactionTimeMs), or -1.
  int PingServer(const std::string& host);
  // True when at least one discovered host answered the ping (g_HostList then holds them).
  bool ServiceDiscovery();
  // One VXN transaction of the record's host message on the connected client, which is
  // disconnected afterwards. True with the decoded reply in the last result's text.
  bool SendPayload(CDatawireClient& client, const CRequest& record);

private:
  void SetFailure(const CDatawireClient& client, const std::string& message);

  CDatawireError m_lastResult;
};
