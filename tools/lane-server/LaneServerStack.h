// CLaneServerStack: the lane server without the desktop shell. In the working folder it starts
// the logger, the merchant parameter store, the crypto service, the reversal store (refusing
// the start when it cannot be used), the transaction and reversal queues with the reversal
// worker, a stand-in for the ValueLink side and the POS server, in
// that order, and stops them in the order the desktop shell does: accepting first, then the
// workers, then the lane sessions. The lane-server program, the end-to-end tests and the load
// tool run it.
#pragma once

#include <memory>
#include <string>

#include "tools/lane-server/HostStandIn.h"

class CPosServer;
class CReverseWorker;

class CLaneServerStack {
public:
  CLaneServerStack();
  ~CLaneServerStack();
  CLaneServerStack(const CLaneServerStack&) = delete;
  CLaneServerStack& operator=(const CLaneServerStack&) = delete;

  // Reads tessgate.ini in the working folder (platform::SetWorkFolder before) and starts
  // everything. False with the reason in *error; whatever started is stopped again.
  bool Start(std::string* error);
  // Stops everything that runs; harmless when nothing does.
  void Stop();

  // The port lanes connect to, once started.
  int GetPort() const { return m_port; }
  CHostStandIn& StandIn() { return m_standIn; }
  CPosServer* Server() { return m_server.get(); }

private:
  CHostStandIn m_standIn;
  std::unique_ptr<CReverseWorker> m_reverseWorker;
  std::unique_ptr<CPosServer> m_server;
  bool m_cryptoStarted = false;
  int m_port = -1;
};
