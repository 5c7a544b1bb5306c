// The simulator's control channel: a line protocol on 127.0.0.1 (one command per line, answers
// starting "OK" or "ERR"; a listing answers "OK <n>" followed by n lines), so scripts and the
// fault suite can set the scenario of a running datawire-sim. The commands are in README.md.
// Execute runs one command line and is what each connection's thread calls.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/Event.h"
#include "platform/Socket.h"
#include "platform/Thread.h"
#include "tools/dwsim/DatawireSim.h"
#include "tools/dwsim/ThreadSet.h"

namespace dwsim {

// Parses "KIND TYPE [ARG] [once] [host=N] [delay=MS] [hold] [nohost] [close=MS]" (the words of a
// fault command after "fault"). KIND "all" names the three kinds.
struct CFaultCommand {
  std::vector<EKind> kinds;
  CFault fault;
  bool once = false;
  int host = kAnyHost;
};
bool ParseFaultCommand(const std::vector<std::string>& words, CFaultCommand* command, std::string* error);
void ApplyFaultCommand(CDatawireSim& sim, const CFaultCommand& command);

std::vector<std::string> SplitWords(const std::string& line);

class CControlChannel {
public:
  // onQuit runs (on a connection's thread) when a client sends "quit".
  CControlChannel(CDatawireSim& sim, std::function<void()> onQuit);
  ~CControlChannel();
  CControlChannel(const CControlChannel&) = delete;
  CControlChannel& operator=(const CControlChannel&) = delete;

  // Listens on 127.0.0.1:port (0: a port the system picks).
  bool Start(uint16_t port, std::string* error = nullptr);
  uint16_t Port() const { return m_port; }
  void Stop();

  // One command line -> its answer (lines ending in LF).
  std::string Execute(const std::string& line);

private:
  void AcceptLoop();
  void Serve(platform::SOCKET socket);

  CDatawireSim& m_sim;
  std::function<void()> m_onQuit;
  platform::CSocketHandle m_listener;
  uint16_t m_port = 0;
  platform::CEvent m_stop{true};
  platform::CThread m_acceptThread;
  CThreadSet m_connections;
};

}  // namespace dwsim
