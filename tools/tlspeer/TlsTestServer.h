// A scripted TLS server on 127.0.0.1 (port chosen by the system) for tests and simulators. Each
// accepted connection runs the script on the server's own thread; the script decides what goes
// on the wire: a full handshake through the engine, raw bytes, silence or a close.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/Event.h"
#include "platform/Socket.h"
#include "platform/Thread.h"
#include "tools/tlspeer/TlsServerEngine.h"

namespace tlspeer {

class CTlsPeerConnection {
public:
  CTlsPeerConnection(platform::SOCKET socket, const CServerIdentity& identity, platform::CEvent* stop);
  ~CTlsPeerConnection();

  // Sends the bytes in full (one send call when possible).
  bool SendRaw(const std::string& bytes);
  // Whatever arrives next; "" when the client closed, the wait ran out or the server stops.
  std::string ReceiveSome(int timeoutMs);
  // Reads and drops bytes until the client closes; false when it did not within the time.
  bool WaitForClientClose(int timeoutMs);
  // Runs the server handshake; false when it failed or the client went away. tail goes out in the
  // same write as the server's last handshake message.
  bool Handshake(int timeoutMs = 10000, const std::string& tail = "");
  // Asks the client to renegotiate and serves the new handshake.
  bool Renegotiate(int timeoutMs = 10000);
  // Decrypts client records until at least `count` plaintext bytes or a close_notify came.
  std::string ReadPlain(size_t count, int timeoutMs, bool* closed = nullptr);
  CTlsServerEngine& Engine() { return m_engine; }
  // Closes the TCP connection now (no close_notify).
  void Close();

private:
  platform::CSocketHandle m_socket;
  CTlsServerEngine m_engine;
  platform::CEvent* m_stop;
};

class CTlsTestServer {
public:
  using Script = std::function<void(CTlsPeerConnection&)>;

  explicit CTlsTestServer(CServerIdentity identity);
  ~CTlsTestServer();
  CTlsTestServer(const CTlsTestServer&) = delete;
  CTlsTestServer& operator=(const CTlsTestServer&) = delete;

  uint16_t Port() const { return m_port; }
  // Accepts `connections` connections one after the other and runs the script on each.
  bool Start(Script script, int connections = 1);
  // Waits for the scripts to end (the destructor also stops waiting clients and joins).
  void Join();
  int Accepted() const { return m_accepted.load(); }

private:
  CServerIdentity m_identity;
  platform::CSocketHandle m_listener;
  uint16_t m_port = 0;
  platform::CEvent m_stop{true};
  std::atomic<int> m_accepted{0};
  platform::CThread m_thread;
};

}  // namespace tlspeer
