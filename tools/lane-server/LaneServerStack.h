// CLaneServerStack: the lane server without the desktop shell. In the working folder it starts
// the logger, the merchant parameter store (MerchantParams.dat in the working folder), the
// crypto service, the reversal store (refusing the start when it cannot be used), the
// transaction and reversal queues with the reversal worker, the TLS package, the ValueLink
// worker (service discovery over parameters 7 and 8, or the [datawire] hosts with parameter 11
// "Y"), the dial-backup worker when parameter 14 is 1 or 2 (on the COM port of parameter 15,
// mapped by the [serial] settings) and the POS server, in that order, and stops them in the order the desktop shell
// does: accepting first, then the workers, then the lane sessions. The lane-server program, the end-to-end tests and
// the load benchmark run it.
#pragma once

#include <memory>
#include <string>

#include "comms/ValueLinkProcessor.h"

class CDialBackup;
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
  CValueLinkProcessor& Processor() { return m_processor; }
  CPosServer* Server() { return m_server.get(); }
  // The dial-backup worker while it runs (transport method 1 or 2), else nullptr.
  CDialBackup* DialBackup() { return m_dialBackup.get(); }

private:
  CValueLinkProcessor m_processor;
  bool m_processorStarted = false;
  bool m_sspiStarted = false;
  std::unique_ptr<CDialBackup> m_dialBackup;
  std::unique_ptr<CReverseWorker> m_reverseWorker;
  std::unique_ptr<CPosServer> m_server;
  bool m_cryptoStarted = false;
  int m_port = -1;
};
