/*
 * Runs a TCP server that gives each accepted connection its own thread, and supplies the socket
 * calls a session makes. The owner calls Listen, then Start; the accept loop tests the limit and
 * hands the socket to ConnectionThreadProc, which creates the connection object, runs its
 * conversation and closes the socket. Two manual-reset events steer the ending: one ends the
 * accept loop, the other wakes sessions that wait for their lane. m_threadLock guards the thread
 * list and m_listLock the live connections, and the two are never held together.
 */
#include "posserver/SocketServer.h"

#include <chrono>
#include <cstring>
#include <vector>

#include "core/Logger.h"
#include "platform/Event.h"
#include "platform/SocketServerExtra.h"

using namespace platform;

// ---------------------------------------------------------------------------------------------
// CSocketConnection

void CSocketConnection::Attach(SOCKET socket, const sockaddr_in& peer, SOCKET listener, CSocketServer* server) {
  m_socket = socket;
  m_peer = peer;
  m_listener = listener;
  m_server = server;
}

bool CSocketConnection::IsServerShuttingDown() const { return m_server != nullptr && m_server->IsShuttingDown(); }

int CSocketConnection::Send(const std::string& text) {
  // A blocking Winsock send either takes the whole buffer or fails; a POSIX send may stop short
  // (a send time-out after part of the data), so the rest is sent and a short send is a failure.
  const char* data = text.c_str();
  const size_t length = std::strlen(data);
  return SendAll(m_socket, data, length) ? static_cast<int>(length) : SOCKET_ERROR;
}

int CSocketConnection::Receive(char* buffer, int size, int timeoutSeconds) {
  // A time-out returns 0, and so does a peer that has closed, so the count alone cannot tell them
  // apart. With timeoutSeconds at 0 the wait is skipped and recv itself may block.
  if (timeoutSeconds > 0 && WaitReadable(timeoutSeconds, 0) != 0) return 0;
  return RecvBytes(m_socket, buffer, size);
}

int CSocketConnection::ReceiveWithin(char* buffer, int size, int timeoutMs) {
  if (timeoutMs > 0) {
    int fired = 0;
    // A failed select also returns 0 here; SOCKET_ERROR can come only from the recv below.
    if (SelectSocket(m_socket, SELECT_READ, &fired, timeoutMs) != 1) return 0;
  }
  return RecvBytes(m_socket, buffer, size);
}

int CSocketConnection::WaitReadableOrShutdown(int timeoutMs) {
  CEvent* shutdown = m_server != nullptr ? m_server->GetShutdownEvent() : nullptr;
  return WaitReadableOrEvent(m_socket, shutdown, timeoutMs);
}

int CSocketConnection::WaitReadableOrShutdownOr(CEvent* other, int timeoutMs) {
  CEvent* shutdown = m_server != nullptr ? m_server->GetShutdownEvent() : nullptr;
  const int waited = WaitReadableOrEvents(m_socket, shutdown, other, timeoutMs);
  // Without a server the only event is `other`, reported in the first event's place.
  if (shutdown == nullptr && waited == WAIT_SOCKET_EVENT) return WAIT_SOCKET_OTHER_EVENT;
  return waited;
}

bool CSocketConnection::PauseUnlessShutdownOr(CEvent* other, uint32_t milliseconds) {
  if (m_server == nullptr) return other->Wait(milliseconds) == WAIT_OBJECT_0;
  // The order of the events matters: index 0 is the shutdown and index 1 is the other event, so
  // only WAIT_OBJECT_0 + 1 gives true.
  return WaitForAny({m_server->GetShutdownEvent(), other}, milliseconds) == WAIT_OBJECT_0 + 1;
}

void CSocketConnection::PauseUnlessShutdown(uint32_t milliseconds) {
  if (m_server != nullptr)
    m_server->GetShutdownEvent()->Wait(milliseconds);
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

int CSocketConnection::ReceiveNow(char* buffer, int size) { return RecvBytes(m_socket, buffer, size); }

int CSocketConnection::WaitReadable(long seconds, long microseconds) {
  int fired = 0;
  // Only whole milliseconds count: 1 s and 250000 microseconds give 1250 ms, while 999
  // microseconds alone give 0, a mere poll.
  const long ms = seconds * 1000 + microseconds / 1000;
  return (SelectSocket(m_socket, SELECT_READ, &fired, static_cast<int>(ms)) == 1 && (fired & SELECT_READ)) ? 0 : 1;
}

// Combines a select that does not wait with a one-byte peek. A closed peer makes the socket
// readable while the peek returns 0, which gives 0. An idle lane (selected 0, peek would block)
// and a lane with waiting data (peeked 1) both give 1. Errors not recognised as a lost network or
// connection also count as connected.
int CSocketConnection::IsConnected() {
  int fired = 0;
  int selected = SelectSocket(m_socket, SELECT_READ, &fired, 0);
  if (selected == SOCKET_ERROR) {
    const int error = WSAGetLastError();
    if (error == WSAENOTSOCK || error == WSAENETDOWN || error == WSANOTINITIALISED) {
      SetNonBlocking(false);
      return 0;
    }
    selected = -1;
  }

  // The peek must not block on an idle lane; every return below switches the socket back to
  // blocking mode.
  SetNonBlocking(true);
  char byte = 0;
  int peeked = RecvBytes(m_socket, &byte, 1, true);
  if (peeked == SOCKET_ERROR) {
    switch (WSAGetLastError()) {
      case WSAEWOULDBLOCK:
        peeked = 0;
        break;
      case WSAEINPROGRESS:
        SetNonBlocking(false);
        return 1;
      default:
        SetNonBlocking(false);
        if (IsConnectionLostError(WSAGetLastError())) return 0;
        peeked = -1;
        break;
    }
  }
  const int result = (peeked != 0 || selected != 1) ? 1 : 0;
  SetNonBlocking(false);
  return result;
}

std::string CSocketConnection::GetPeerAddress() const { return FormatIpv4(m_peer.sin_addr); }

int CSocketConnection::SetReceiveTimeout(uint32_t milliseconds) { return SetReceiveTimeoutMs(m_socket, milliseconds); }

int CSocketConnection::SetSendTimeout(uint32_t milliseconds) { return SetSendTimeoutMs(m_socket, milliseconds); }

int CSocketConnection::SetNonBlocking(bool nonBlocking) {
  m_nonBlocking = nonBlocking;
  return SetNonBlockingMode(m_socket, nonBlocking);
}

// ---------------------------------------------------------------------------------------------
// CSocketServer

namespace {

constexpr uint32_t kSocketTimeoutMs = 30000;
constexpr uint32_t kAcceptStopWaitMs = 5000;

// Accept errors after which the listener is still good: a connection that died in the backlog,
// a network error of one peer, or a shortage of descriptors or memory.
bool IsTransientAcceptError(int error) {
  return error != WSAENOTSOCK && error != WSAEINVAL && error != WSAEFAULT && error != WSAEOPNOTSUPP;
}

bool IsResourceShortage(int error) { return error == WSAEMFILE || error == WSAENOBUFS; }

}  // namespace

CSocketServer::CSocketServer() = default;

// The listener is closed only after the wait, because the accept loop polls it and connection
// threads read its handle.
CSocketServer::~CSocketServer() {
  StopAndWaitForConnections();
  if (m_listener.IsValid()) {
    ShutdownBoth(m_listener.Get());
    m_listener.Reset();
  }
  WSACleanup();
}

int CSocketServer::Listen(uint16_t port, int backlog, bool anyAddress) {
  m_listenError = 0;
  // Saves the socket error before a later call can replace it, and passes the step number through
  // as Listen's result.
  const auto failed = [this](int step) {
    m_listenError = WSAGetLastError();
    return step;
  };
  if (WSAStartup(0x0002) != 0) return failed(1);
  m_listener.Reset(CreateTcpSocket());
  if (!m_listener.IsValid()) return failed(2);
  SetReuseAddress(m_listener.Get());
  if (BindIpv4(m_listener.Get(), port, anyAddress) != 0) return failed(3);
  if (ListenSocket(m_listener.Get(), backlog) != 0) return failed(4);
  // Read back from the socket, so after a request for port 0 this is the port the system chose.
  m_port.store(GetLocalPort(m_listener.Get()));
  return 0;
}

int CSocketServer::Start() {
  if (m_running.load() == 1) return 1;
  // Assigning a new thread over a joinable std::thread would terminate the program.
  if (m_acceptThread.joinable()) m_acceptThread.join();  // an accept loop that ended by itself
  m_stopRequested.store(0);
  // Manual-reset events stay set after an earlier run; with the stop event still set, the new loop
  // would end at once.
  m_acceptStop.Reset();
  m_acceptEnded.Reset();
  // The accept thread waits for a connection or the stop event in one poll; should the
  // connection it saw be gone by the time it accepts, the accept returns at once.
  SetNonBlockingMode(m_listener.Get(), true);
  // Set before the thread exists: the loop writes 0 when it ends, and a later 1 here could
  // overwrite that.
  m_running.store(1);
  try {
    m_acceptThread = std::thread(&CSocketServer::AcceptThreadProc, this);
  } catch (...) {
    m_running.store(0);
    return 1;
  }
  return 0;
}

int CSocketServer::Stop() {
  // Also taken when the loop ended by itself; its thread is then joined by the next Start or by
  // StopAndWaitForConnections.
  if (m_running.load() != 1) return 0;
  m_running.store(0);
  // Set before the event, so a loop that is just accepting a connection sees the request and
  // closes that socket.
  m_stopRequested.store(1);
  // The accept thread's wait ends on this event; no connection to our own port is needed,
  // which a full listen queue would hold up for minutes.
  m_acceptStop.Set();

  int result = 0;
  if (m_acceptEnded.Wait(kAcceptStopWaitMs) == WAIT_TIMEOUT) {
    // A thread cannot be killed safely; shutting the listener down makes accept return at once.
    if (m_listener.IsValid()) ShutdownBoth(m_listener.Get());
    result = 1;
  }
  // This join has no time limit; the result only tells whether the loop ended within 5000 ms.
  if (m_acceptThread.joinable()) m_acceptThread.join();
  return result;
}

int CSocketServer::BeginShutdown() {
  SetShuttingDown(true);
  return Stop();
}

void CSocketServer::SetShuttingDown(bool value) {
  // The flag changes before the event, so a session woken by the event already reads true.
  m_shuttingDown.store(value);
  if (value)
    m_shutdownEvent.Set();
  else
    m_shutdownEvent.Reset();
}

int CSocketServer::SetMaxConnections(int limit) {
  if (limit < 1 || limit > 32000) return -1;
  // The accept loop reads the limit for each connection, so a new value counts from the next one
  // and ends no running session.
  m_limit.store(limit);
  return limit;
}

int CSocketServer::WakeAccept(uint16_t port, const std::string& address) {
  CSocketHandle socket(CreateTcpSocket());
  if (!socket.IsValid()) return 1;
  in_addr ip{};
  // An address that does not parse is reported as 2, like a failed connect.
  if (!ParseIpv4(address, &ip)) return 2;
  if (ConnectSocket(socket.Get(), MakeIpv4Address(ip, port)) != 0) return 2;
  ShutdownBoth(socket.Get());
  return 0;
}

// Runs on the accept thread, so a slow override would hold up new connections.
void CSocketServer::OnConnectionDropped(const std::string& peerAddress) {
  WriteLog(GetLogger(), "Socket Connect from %s closed - too many connections waiting to be refused",
           peerAddress.c_str());
}

void CSocketServer::AcceptThreadProc() {
  for (;;) {
    // An error from the wait is not a stop: it falls through to accept, whose own error decides
    // whether the loop goes on.
    if (WaitReadableOrEvent(m_listener.Get(), &m_acceptStop, -1) == WAIT_SOCKET_EVENT) break;
    sockaddr_in peer{};
    SOCKET accepted = AcceptSocket(m_listener.Get(), &peer);
    if (m_stopRequested.load() == 1) {
      if (accepted != INVALID_SOCKET) {
        ShutdownBoth(accepted);
        CloseSocket(accepted);
      }
      break;
    }
    if (accepted == INVALID_SOCKET) {
      const int error = WSAGetLastError();
      // Leaves the loop with m_running back at 0, so Start can be called again.
      if (!IsTransientAcceptError(error)) break;
      if (error == WSAEWOULDBLOCK) continue;  // the connection went before we took it
      // The waiting connection keeps the listener readable during a shortage, so without this
      // pause the loop would spin.
      if (IsResourceShortage(error)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }

    // Ended threads are collected at each accept; until the next one they stay listed, finished
    // but not joined.
    ReapFinishedThreads();
    const int limit = m_limit.load();
    // m_handedOff does not yet include this connection. With a limit of 200, the 200th sees 199
    // and is served, and the 201st sees 200 and is refused. Up to 200 refusals can run beside the
    // 200 sessions before further connections are closed without a greeting.
    const bool tooMany = m_handedOff.load() >= limit;
    if (tooMany && m_overLimit.load() >= limit) {
      // Over-limit lanes are greeted and refused, but only so many at once.
      OnConnectionDropped(FormatIpv4(peer.sin_addr));
      ShutdownBoth(accepted);
      CloseSocket(accepted);
      continue;
    }

    // Counted here and not on the new thread, so the next accept already sees this connection.
    m_handedOff.fetch_add(1);
    if (tooMany) m_overLimit.fetch_add(1);
    const uint64_t threadId = m_nextThreadId++;
    auto entry = std::make_unique<ConnectionThread>();
    ConnectionThread* self = entry.get();
    {
      std::lock_guard<std::mutex> lock(m_threadLock);
      // Listed and counted before the thread starts, since the thread lowers m_activeThreads when
      // it ends. Moving the unique_ptr leaves self valid.
      m_threads.push_back(std::move(entry));
      ++m_activeThreads;
    }
    try {
      // Assigned without the lock: ReapFinishedThreads runs on this same thread, and
      // StopAndWaitForConnections joins the accept thread before it touches the list.
      self->thread = std::thread(&CSocketServer::ConnectionThreadProc, this, accepted, peer, tooMany, threadId, self);
    } catch (...) {
      // No thread took the socket over, so it is closed here and every count is undone; a leftover
      // in m_activeThreads would make the final wait endless.
      ShutdownBoth(accepted);
      CloseSocket(accepted);
      m_handedOff.fetch_sub(1);
      if (tooMany) m_overLimit.fetch_sub(1);
      std::lock_guard<std::mutex> lock(m_threadLock);
      m_threads.remove_if([self](const std::unique_ptr<ConnectionThread>& t) { return t.get() == self; });
      --m_activeThreads;
      m_threadsEnded.notify_all();
    }
  }
  // The event comes last, so whoever waits for it finds both flags already cleared.
  m_running.store(0);
  m_stopRequested.store(0);
  m_acceptEnded.Set();
}

void CSocketServer::ConnectionThreadProc(SOCKET accepted, sockaddr_in peer, bool tooMany, uint64_t threadId,
                                         ConnectionThread* self) {
  CSocketConnection* connection = nullptr;
  try {
    connection = CreateConnection();
  } catch (...) {
    connection = nullptr;
  }
  // A null object, after a failed allocation or an exception, skips the conversation, but the
  // counts and the socket are still released below.
  if (connection != nullptr) {
    connection->Attach(accepted, peer, m_listener.Get(), this);
    AddConnection(connection, threadId, accepted);
    // Limits each blocking receive and send to 30 s, so a stalled lane cannot hold one call
    // forever.
    connection->SetReceiveTimeout(kSocketTimeoutMs);
    connection->SetSendTimeout(kSocketTimeoutMs);
    // Every message is one send; it should leave at once, not wait for the peer's ACK.
    SetNoDelay(accepted);
    try {
      if (tooMany)
        connection->OnTooManyConnections();
      else
        connection->OnConnect();
    } catch (...) {
      // A conversation that fails this way ends like any other; the server goes on.
    }
    // Taken off the live list before the object is released, so the list never holds a dangling
    // pointer.
    RemoveConnection(threadId);
  }
  m_handedOff.fetch_sub(1);
  if (tooMany) m_overLimit.fetch_sub(1);
  // Released while the socket is still open, so a destructor cannot meet a handle that was closed
  // and reused.
  if (connection != nullptr) ReleaseConnection(connection);
  ShutdownBoth(accepted);
  CloseSocket(accepted);

  // The flag and the count change under one lock. Once finished is seen the entry may be erased,
  // so self must not be used after this block.
  std::lock_guard<std::mutex> lock(m_threadLock);
  self->finished.store(true);
  --m_activeThreads;
  m_threadsEnded.notify_all();
}

void CSocketServer::AddConnection(CSocketConnection* connection, uint64_t threadId, SOCKET socket) {
  std::lock_guard<std::mutex> lock(m_listLock);
  m_live.push_front(LiveConnection{connection, threadId, socket});
  m_connectionCount.fetch_add(1);
}

void CSocketServer::RemoveConnection(uint64_t threadId) {
  std::lock_guard<std::mutex> lock(m_listLock);
  for (auto it = m_live.begin(); it != m_live.end(); ++it) {
    // Matched by thread id, which is never reused; an unknown id leaves the count alone.
    if (it->threadId == threadId) {
      m_live.erase(it);
      m_connectionCount.fetch_sub(1);
      return;
    }
  }
}

void CSocketServer::ReapFinishedThreads() {
  std::vector<std::thread> ended;
  {
    std::lock_guard<std::mutex> lock(m_threadLock);
    for (auto it = m_threads.begin(); it != m_threads.end();) {
      if ((*it)->finished.load()) {
        // The threads are moved out under the lock and joined after it, so other connections can
        // end meanwhile.
        ended.push_back(std::move((*it)->thread));
        it = m_threads.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (std::thread& t : ended) {
    if (t.joinable()) t.join();
  }
}

void CSocketServer::StopAndWaitForConnections() {
  // Must not be called from a connection thread: that thread is itself counted in m_activeThreads,
  // so the wait would never end.
  BeginShutdown();
  // Stop skips the join when the loop had ended by itself. Once this returns, no new entry can
  // join the list.
  if (m_acceptThread.joinable()) m_acceptThread.join();
  std::list<std::unique_ptr<ConnectionThread>> threads;
  {
    std::unique_lock<std::mutex> lock(m_threadLock);
    m_threadsEnded.wait(lock, [this] { return m_activeThreads == 0; });
    // Emptying the member list lets a repeated call pass straight through.
    threads.swap(m_threads);
  }
  for (auto& t : threads) {
    if (t->thread.joinable()) t->thread.join();
  }
}
