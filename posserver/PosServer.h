// CPosServer: the listener for point-of-sale lanes, on TCP port 9100 unless the deployment
// settings say otherwise, with a limit of 200 live connections whose connection objects are lane
// sessions. The owner creates it when it starts the interfaces and deletes it when it stops them;
// deleting it returns only after every session has ended and its thread has been joined.
#pragma once

#include <cstdint>
#include <string>

#include "posserver/SessionLinks.h"
#include "posserver/SocketServer.h"

namespace platform {
class CSettings;
}

inline constexpr uint16_t kPosServerPort = 9100;
inline constexpr int kPosServerMaxConnections = 200;

class CPosServer : public CSocketServer {
public:
  // Sessions use the given links (GetServerLinks: the program's own services).
  explicit CPosServer(CSessionLinks& links);
  ~CPosServer() override;

  // Listen on the port (a backlog as deep as the connection limit), then start accepting: 0 when the accept thread
  // runs; 1 start-up, 2 socket, 3 bind (port in use), 4 listen from Listen; 1 when the accept thread cannot be started.
  int Start(uint16_t port = kPosServerPort);

protected:
  CSocketConnection* CreateConnection() override;
  void ReleaseConnection(CSocketConnection* connection) override;

private:
  CSessionLinks& m_links;
};

// The lane port: [lanes] port in the deployment settings (0 lets the system pick one), 9100 when
// absent. -1 with the reason in *error when the value is not a port number.
int GetLanePortSetting(const platform::CSettings& settings, std::string* error);
