/*
 * Serves scripted TLS connections one at a time on a background thread. Start launches a loop that
 * accepts a client, wraps its socket in a CTlsPeerConnection with a fresh engine and runs the
 * script on it. The connection's methods carry bytes between socket and engine: receive, Feed,
 * then send what TakeOutput returns. Their waits also watch the server's stop event, which the
 * destructor sets to end them early.
 */
#include "tools/tlspeer/TlsTestServer.h"

#include "platform/Tick.h"

namespace tlspeer {

using namespace platform;

// stop is borrowed and must outlive the connection.
CTlsPeerConnection::CTlsPeerConnection(SOCKET socket, const CServerIdentity& identity, CEvent* stop)
    : m_socket(socket), m_engine(identity), m_stop(stop) {}

CTlsPeerConnection::~CTlsPeerConnection() = default;

bool CTlsPeerConnection::SendRaw(const std::string& bytes) { return SendAll(m_socket.Get(), bytes); }

std::string CTlsPeerConnection::ReceiveSome(int timeoutMs) {
  if (!m_socket.IsValid()) return {};
  if (WaitReadableOrEvent(m_socket.Get(), m_stop, timeoutMs) != WAIT_SOCKET_READABLE) return {};
  char buffer[65536];
  int n = RecvBytes(m_socket.Get(), buffer, sizeof(buffer));
  if (n <= 0) return {};
  return std::string(buffer, static_cast<size_t>(n));
}

// The bytes skip the engine, so TLS reading cannot resume after this. A receive error counts as a
// close too.
bool CTlsPeerConnection::WaitForClientClose(int timeoutMs) {
  uint32_t start = GetTickCount();
  for (;;) {
    // The limit covers the whole call, not each wait: with timeoutMs 1000 and 300 ms gone, the
    // next wait gets 700.
    uint32_t elapsed = TickElapsed(start, GetTickCount());
    if (static_cast<int>(elapsed) >= timeoutMs) return false;
    int wait = WaitReadableOrEvent(m_socket.Get(), m_stop, timeoutMs - static_cast<int>(elapsed));
    if (wait != WAIT_SOCKET_READABLE) return false;
    char buffer[4096];
    if (RecvBytes(m_socket.Get(), buffer, sizeof(buffer)) <= 0) return true;
  }
}

// When the handshake is already done the loop is skipped and tail is not sent.
bool CTlsPeerConnection::Handshake(int timeoutMs, const std::string& tail) {
  uint32_t start = GetTickCount();
  while (!m_engine.HandshakeDone()) {
    uint32_t elapsed = TickElapsed(start, GetTickCount());
    if (static_cast<int>(elapsed) >= timeoutMs) return false;
    std::string in = ReceiveSome(timeoutMs - static_cast<int>(elapsed));
    if (in.empty()) return false;
    bool ok = m_engine.Feed(in);
    std::string out = m_engine.TakeOutput();
    if (ok && m_engine.HandshakeDone() && !tail.empty()) out += m_engine.Seal(tail);
    // Sent even when Feed failed, so that the client gets the alert.
    if (!SendRaw(out) || !ok) return false;
  }
  return true;
}

// Application data that arrives meanwhile is decrypted by Feed and kept for the next ReadPlain.
bool CTlsPeerConnection::Renegotiate(int timeoutMs) {
  if (!SendRaw(m_engine.HelloRequest())) return false;
  uint32_t start = GetTickCount();
  while (m_engine.RenegotiationPending()) {
    uint32_t elapsed = TickElapsed(start, GetTickCount());
    if (static_cast<int>(elapsed) >= timeoutMs) return false;
    std::string in = ReceiveSome(timeoutMs - static_cast<int>(elapsed));
    if (in.empty()) return false;
    bool ok = m_engine.Feed(in);
    if (!SendRaw(m_engine.TakeOutput()) || !ok) return false;
  }
  return true;
}

// count is a minimum to wait for, not a cap: asked for 10 when 25 bytes arrive together, it
// returns all 25. On timeout or close it returns what it has, possibly less. A count of 0 takes
// what is ready without waiting.
std::string CTlsPeerConnection::ReadPlain(size_t count, int timeoutMs, bool* closed) {
  bool seenClose = false;
  // What came in with the handshake's last flight (a client that finishes the handshake may
  // send at once) is read first.
  std::string plain = m_engine.TakePlaintext(&seenClose);
  uint32_t start = GetTickCount();
  while (plain.size() < count && !seenClose) {
    uint32_t elapsed = TickElapsed(start, GetTickCount());
    if (static_cast<int>(elapsed) >= timeoutMs) break;
    std::string in = ReceiveSome(timeoutMs - static_cast<int>(elapsed));
    if (in.empty()) break;
    m_engine.Feed(in);
    // Reading can produce output too, such as the answers in a renegotiation the client has begun.
    SendRaw(m_engine.TakeOutput());
    plain += m_engine.TakePlaintext(&seenClose);
  }
  if (closed) *closed = seenClose;
  return plain;
}

void CTlsPeerConnection::Close() { m_socket.Reset(); }

CTlsTestServer::CTlsTestServer(CServerIdentity identity) : m_identity(std::move(identity)) {
  m_listener.Reset(CreateTcpSocket());
  // Each step runs only if the one before succeeded. After a failure m_port stays 0, which makes
  // Start return false.
  if (m_listener.IsValid() && SetReuseAddress(m_listener.Get()) == 0 && BindIpv4(m_listener.Get(), 0, false) == 0 &&
      ListenSocket(m_listener.Get(), 8) == 0) {
    m_port = static_cast<uint16_t>(GetLocalPort(m_listener.Get()));
  }
}

CTlsTestServer::~CTlsTestServer() {
  // Must come before Join, or a thread waiting for a client with no time limit would never end.
  m_stop.Set();
  Join();
}

bool CTlsTestServer::Start(Script script, int connections) {
  if (m_port == 0) return false;
  // The thread uses this object's members, so the object must stay in place until the thread is
  // joined.
  return m_thread.Start([this, script = std::move(script), connections] {
    for (int i = 0; i < connections; ++i) {
      if (WaitReadableOrEvent(m_listener.Get(), &m_stop, -1) != WAIT_SOCKET_READABLE) return;
      SOCKET accepted = AcceptSocket(m_listener.Get(), nullptr);
      if (accepted == INVALID_SOCKET) return;
      // Counted before the script runs, so Accepted includes a connection still being served.
      ++m_accepted;
      CTlsPeerConnection connection(accepted, m_identity, &m_stop);
      script(connection);
    }
  });
}

// Does not set the stop event: if fewer clients connect than Start was told to expect, this keeps
// waiting.
void CTlsTestServer::Join() { m_thread.Join(); }

}  // namespace tlspeer
