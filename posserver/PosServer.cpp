#include "posserver/PosServer.h"

#include <new>

#include "platform/Settings.h"
#include "posserver/PosClientSession.h"

CPosServer::CPosServer(CSessionLinks& links) : m_links(links) { SetMaxConnections(kPosServerMaxConnections); }

CPosServer::~CPosServer() {
  // The sessions call back into this object, so they must all be gone before it is.
  StopAndWaitForConnections();
}

int CPosServer::Start(uint16_t port) {
  // The queue of connections waiting for accept holds as many as the limit: lanes that all
  // reconnect at once (after a network outage or a restart) must not overflow it.
  int result = Listen(port, kPosServerMaxConnections);
  if (result != 0) return result;
  return CSocketServer::Start();
}

CSocketConnection* CPosServer::CreateConnection() { return new (std::nothrow) CPosClientSession(m_links); }

void CPosServer::ReleaseConnection(CSocketConnection* connection) { delete connection; }

int GetLanePortSetting(const platform::CSettings& settings, std::string* error) {
  std::optional<long> port = settings.GetInt("lanes", "port", kPosServerPort, 0, 65535, error);
  if (!port) return -1;
  return static_cast<int>(*port);
}
