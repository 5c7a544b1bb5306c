// CSocketServer and CSocketConnection: a TCP server with one thread per accepted connection.
// The server owns the listening socket, the accept thread, the connection limit, the list of live
// connections and the shutting-down flag that the connections watch; every connection thread it
// starts is joined before the server goes away. A connection object holds the accepted socket
// and the peer's address and offers the send, receive and liveness operations a session uses.
//
// Threads: the owner calls Listen, Start, Stop, GetConnectionCount and sets the shutting-down
// flag; the accept thread accepts and hands each socket to a new connection thread; the derived
// server's CreateConnection and ReleaseConnection run on the connection's own thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/Event.h"
#include "platform/Socket.h"

class CSocketServer;

class CSocketConnection {
public:
  CSocketConnection() = default;
  virtual ~CSocketConnection() = default;
  CSocketConnection(const CSocketConnection&) = delete;
  CSocketConnection& operator=(const CSocketConnection&) = delete;

  // Serves a connection within the limit; returns when the conversation is over.
  virtual void OnConnect() = 0;
  // Serves a connection accepted over the limit.
  virtual void OnTooManyConnections() = 0;

  // Sends the text (up to its first NUL). Returns the byte count, or SOCKET_ERROR when the
  // text could not be sent whole (an error, the send time-out, or a peer that went away).
  int Send(const std::string& text);
  // When timeoutSeconds > 0, first waits that long for the socket to become readable and returns
  // 0 without reading when it does not. Then one recv of at most size bytes: the count, 0 when
  // the peer has closed, SOCKET_ERROR on an error.
  int Receive(char* buffer, int size, int timeoutSeconds);
  // The same with the wait given in milliseconds.
  int ReceiveWithin(char* buffer, int size, int timeoutMs);
  // 0 when the socket is readable within the time, 1 otherwise (time-out or error).
  int WaitReadable(long seconds, long microseconds);
  // 1 while the peer is there, 0 when it is gone; neither blocks nor consumes data, and leaves
  // the socket in blocking mode.
  int IsConnected();
  // The peer's IPv4 address in dotted decimal.
  std::string GetPeerAddress() const;
  int SetReceiveTimeout(uint32_t milliseconds);
  int SetSendTimeout(uint32_t milliseconds);
  int SetNonBlocking(bool nonBlocking);

  platform::SOCKET GetSocket() const { return m_socket; }
  CSocketServer* GetServer() const { return m_server; }
  // True once the owner has told the connections to end.
  bool IsServerShuttingDown() const;
  // Waits up to timeoutMs for the socket, ending early when the server shuts down:
  // WAIT_SOCKET_READABLE, WAIT_SOCKET_EVENT (shutting down), 0 (time-out) or SOCKET_ERROR.
  int WaitReadableOrShutdown(int timeoutMs);
  // The same wait, also ended when the manual-reset event `other` is set: WAIT_SOCKET_READABLE,
  // WAIT_SOCKET_EVENT (shutting down), WAIT_SOCKET_OTHER_EVENT, 0 (time-out) or SOCKET_ERROR.
  static constexpr int WAIT_SOCKET_OTHER_EVENT = platform::WAIT_SOCKET_EVENT + 1;
  int WaitReadableOrShutdownOr(platform::CEvent* other, int timeoutMs);
  // Waits the time, or less when the server shuts down.
  void PauseUnlessShutdown(uint32_t milliseconds);
  // Waits the time, or less when the server shuts down or `other` is set; true when `other` is.
  bool PauseUnlessShutdownOr(platform::CEvent* other, uint32_t milliseconds);
  // One recv of at most size bytes: the count, 0 when the peer has closed, SOCKET_ERROR.
  int ReceiveNow(char* buffer, int size);

  // Filled by the connection thread before the handler runs.
  void Attach(platform::SOCKET socket, const sockaddr_in& peer, platform::SOCKET listener, CSocketServer* server);

private:
  platform::SOCKET m_socket = platform::INVALID_SOCKET;  // closed by the connection thread
  sockaddr_in m_peer{};
  platform::SOCKET m_listener = platform::INVALID_SOCKET;
  CSocketServer* m_server = nullptr;
  bool m_nonBlocking = false;
};

class CSocketServer {
public:
  CSocketServer();
  // Stops accepting, tells the connections to end and waits for every connection thread.
  // A derived server must call StopAndWaitForConnections in its own destructor, before its
  // CreateConnection and ReleaseConnection are gone.
  virtual ~CSocketServer();
  CSocketServer(const CSocketServer&) = delete;
  CSocketServer& operator=(const CSocketServer&) = delete;

  // Creates the listening socket (SO_REUSEADDR, so a restart binds again while old
  // connections linger), binds it to the port (0: the system picks one) and listens.
  // 0 success, 1 start-up failed, 2 no socket, 3 bind failed (port in use), 4 listen failed.
  int Listen(uint16_t port, int backlog = 5, bool anyAddress = true);
  // The socket error (WSAGetLastError) of Listen's failed step, 0 after a success.
  int GetListenError() const { return m_listenError; }
  // 0 when the accept thread runs, 1 when it already runs or cannot be started.
  int Start();
  // Ends the accept thread: 0 when it ended (or was not running), 1 when it had to be forced.
  // Running connections go on. The accept thread is woken by an event, never by a connection,
  // so a flood that fills the listen queue cannot hold the stop up.
  int Stop();
  // The stop of a server going away: tells the connections first (the shutting-down flag, so
  // each lane gets its 2003 at once), then Stop. Same result as Stop.
  int BeginShutdown();
  // 1 to 32000: sets and returns the limit; anything else returns -1 and keeps it.
  int SetMaxConnections(int limit);
  int GetMaxConnections() const { return m_limit.load(); }
  // Live connections, read without the list lock.
  int GetConnectionCount() const { return m_connectionCount.load(); }
  // The port in host byte order once Listen succeeded, else -1.
  int GetPort() const { return m_port.load(); }

  // Tells the connections to end; they notice at once while they wait for their lane.
  void SetShuttingDown(bool value);
  bool IsShuttingDown() const { return m_shuttingDown.load(); }
  // A manual-reset event that is set while the server is shutting down.
  platform::CEvent* GetShutdownEvent() { return &m_shutdownEvent; }

  // Connects to the port on the dotted address and closes at once (wakes a blocked accept).
  // 0; 1 no socket; 2 the connection failed.
  static int WakeAccept(uint16_t port, const std::string& address);

protected:
  // Set from the moment Stop asks the accept thread to end (manual reset).
  platform::CEvent* GetAcceptStopEvent() { return &m_acceptStop; }
  // The connection object for an accepted socket, or null. Runs on the connection's thread.
  virtual CSocketConnection* CreateConnection() = 0;
  virtual void ReleaseConnection(CSocketConnection* connection) = 0;
  // A connection past the over-limit ceiling was closed at once.
  virtual void OnConnectionDropped(const std::string& peerAddress);

  // Sets shutting down, stops the accept thread and waits until every connection thread has
  // ended and been joined. Safe to call more than once.
  void StopAndWaitForConnections();

private:
  struct LiveConnection {
    CSocketConnection* connection;
    uint64_t threadId;
    platform::SOCKET socket;
  };
  struct ConnectionThread {
    std::thread thread;
    std::atomic<bool> finished{false};
  };

  void AcceptThreadProc();
  void ConnectionThreadProc(platform::SOCKET accepted, sockaddr_in peer, bool tooMany, uint64_t threadId,
                            ConnectionThread* self);
  void AddConnection(CSocketConnection* connection, uint64_t threadId, platform::SOCKET socket);
  void RemoveConnection(uint64_t threadId);
  void ReapFinishedThreads();

  platform::CSocketHandle m_listener;
  std::thread m_acceptThread;
  platform::CEvent m_acceptStop{true};   // set by Stop: the accept loop ends
  platform::CEvent m_acceptEnded{true};  // set when the accept loop has ended
  std::atomic<int> m_running{0};
  std::atomic<int> m_stopRequested{0};
  std::atomic<int> m_limit{20};
  std::atomic<int> m_connectionCount{0};
  std::atomic<int> m_port{-1};
  int m_listenError = 0;  // the owner's thread only
  std::atomic<bool> m_shuttingDown{false};
  platform::CEvent m_shutdownEvent{true};

  std::mutex m_listLock;  // guards m_live
  std::list<LiveConnection> m_live;

  // Connection threads from hand-off to their end: the limit test and the over-limit ceiling
  // count them, so a burst of connections cannot outrun the limit.
  std::atomic<int> m_handedOff{0};
  std::atomic<int> m_overLimit{0};
  uint64_t m_nextThreadId = 1;  // accept thread only

  std::mutex m_threadLock;  // guards m_threads and m_activeThreads
  std::condition_variable m_threadsEnded;
  std::list<std::unique_ptr<ConnectionThread>> m_threads;
  int m_activeThreads = 0;
};
