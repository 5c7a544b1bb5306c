/*
 * Runs a TCP connection on one socket and cuts its waits into short slices. Connecting makes the
 * socket non-blocking, polls until it is writable or time runs out, then restores blocking mode
 * for the sends and receives that follow. Receiving alternates between a short wait and a liveness
 * probe, so a vanished peer or a stop request ends it early. Failures are stored as a code with a
 * text, and the socket error is read before cleanup that could replace it.
 */
#include "comms/tls/TcpClient.h"

#include <cstdarg>

#include "comms/transport/TransportEvents.h"
#include "core/TextHelpers.h"
#include "platform/Tick.h"

using namespace platform;

namespace {

// The longest single wait; time-outs are re-checked against the tick counter between waits.
constexpr int kWaitSliceMs = 50;

// Signed and 64 bits wide, so that subtracting it from a time-out can go below zero instead of
// wrapping.
int64_t Elapsed(uint32_t start) { return static_cast<int64_t>(TickElapsed(start, GetTickCount())); }

}  // namespace

std::string CTcpClient::FormatText(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatStringV(format, args);
  va_end(args);
  return text;
}

// m_started records that WSAStartup succeeded, and the destructor calls WSACleanup only then,
// which keeps the two calls paired.
CTcpClient::CTcpClient() {
  int result = WSAStartup(0x0202);
  if (result == 0) {
    m_started = true;
    m_lastError = kNoError;
  } else {
    SetLastError(result, FormatText("Winsock Failed to Start Error %d", result));
  }
}

CTcpClient::~CTcpClient() {
  Close();
  if (m_started) WSACleanup();
}

// The time-out covers only the connect, not the name lookup. A failed lookup returns before
// ConnectAddr, so a connection that was already open stays open.
bool CTcpClient::Connect(const std::string& hostName, uint16_t port, int timeoutMs) {
  in_addr address{};
  int lookup = ResolveIpv4(hostName, &address);
  if (lookup != 0) {
    SetLastError(lookup, FormatText("DNS Lookup of '%s' Failed with Error %d.", hostName.c_str(), lookup));
    return false;
  }
  return ConnectAddr(address, port, timeoutMs);
}

bool CTcpClient::ConnectAddr(const in_addr& address, uint16_t port, int timeoutMs) {
  Close();  // one connection at a time
  m_peerAddress = MakeIpv4Address(address, port);
  m_socket = CreateTcpSocket();
  if (m_socket == INVALID_SOCKET) {
    SetLastError(kSocketCreationFailed, "Socket Creation Failed");
    return false;
  }
  if (!SetNonBlocking()) {
    int error = WSAGetLastError();
    SetLastError(error, FormatText("Socket ioctl (No Block) Failed with Error %d", error));
    Close();
    return false;
  }
  // Each exchange is a few small writes answered by the peer: none may wait for an acknowledgement.
  SetNoDelay(m_socket, true);
  if (ConnectSocket(m_socket, m_peerAddress) == 0) {
    SetBlocking();
    return true;
  }
  int error = WSAGetLastError();
  if (error != WSAEWOULDBLOCK) {
    SetLastError(error, FormatText("Got %d [0X%x] trying to Connect - Expected WSAEWOULDBLOCK", error,
                                   static_cast<unsigned>(error)));
    Close();
    return false;
  }
  // With a time-out of 120 and waits that run their full length, the slices are 50, 50 and 21 ms,
  // and the loop gives up because 121 is more than 120. A time-out of 0 still gets one wait of a
  // millisecond.
  uint32_t start = GetTickCount();
  for (;;) {
    // Wait at least a millisecond per round, and never far past the time-out.
    int64_t remaining = static_cast<int64_t>(timeoutMs) - Elapsed(start) + 1;
    int wait = remaining < 1 ? 1 : (remaining > kWaitSliceMs ? kWaitSliceMs : static_cast<int>(remaining));
    int fired = 0;
    int count = SelectSocket(m_socket, SELECT_WRITE | SELECT_EXCEPT, &fired, wait);
    if (count == SOCKET_ERROR) {
      int selectError = WSAGetLastError();
      SetLastError(selectError, FormatText("Socket Error Trying to Connect [%d]", selectError));
      Close();
      return false;
    }
    if (count > 0) {
      if (fired & SELECT_WRITE) {
        SetBlocking();
        return true;
      }
      SetLastError(kConnectFailed, FormatText("Socket Error Trying to Connect [%d]", kConnectFailed));
      Close();
      return false;
    }
    if (Elapsed(start) > static_cast<int64_t>(timeoutMs)) {
      SetLastError(kConnectFailed, FormatText("Socket Error Trying to Connect [%d]", kConnectFailed));
      Close();
      return false;
    }
  }
}

int CTcpClient::Send(const void* bytes, int length) {
  if (length <= 0) return 0;
  // A send that fails part-way may have left some bytes: they count as handed over.
  if (m_socket != INVALID_SOCKET) m_bytesHandedOver += static_cast<uint64_t>(length);
  if (m_socket == INVALID_SOCKET || !SendAll(m_socket, bytes, static_cast<size_t>(length))) {
    // No socket call was made in this case, so the error that callers read afterwards is set by
    // hand.
    if (m_socket == INVALID_SOCKET) WSASetLastError(WSAENOTSOCK);
    int error = WSAGetLastError();
    SetLastError(kSendFailed, FormatText("Socket Error Sending %d", kSendFailed));
    WSASetLastError(error);  // callers name the socket error in their own texts
    return SOCKET_ERROR;
  }
  return length;
}

int CTcpClient::Receive(void* buffer, int size, int timeoutMs) {
  if (m_socket == INVALID_SOCKET) return 0;
  // With a time-out of 0 the loop below would return before looking for data, so bytes already
  // waiting are picked up here.
  if (timeoutMs == 0 && DataAvailable()) return RawReceive(buffer, size);
  uint32_t start = GetTickCount();
  while (IsConnected()) {
    int64_t elapsed = Elapsed(start);
    if (elapsed >= static_cast<int64_t>(timeoutMs)) return 0;
    int64_t remaining = static_cast<int64_t>(timeoutMs) - elapsed;
    int wait = remaining > kWaitSliceMs ? kWaitSliceMs : static_cast<int>(remaining);
    WaitReadableOrEvent(m_socket, &g_ValueLinkStopEvent, wait);
    // Data is tested before the stop event, so bytes that arrived together with a stop request are
    // still delivered.
    if (DataAvailable()) return RawReceive(buffer, size);
    if (g_ValueLinkStopEvent.IsSet()) return 0;
  }
  return 0;
}

int CTcpClient::RawReceive(void* buffer, int size) { return RecvBytes(m_socket, buffer, size); }

bool CTcpClient::DataAvailable() {
  unsigned long count = 0;
  return BytesAvailable(m_socket, &count) != SOCKET_ERROR && count > 0;
}

// An orderly close makes the socket readable while the peek yields 0 bytes, and that pair means
// the peer is gone. On an idle connection the socket is not readable and the peek would block,
// which counts as 0 bytes and gives true. The peek leaves its byte queued for the next receive.
bool CTcpClient::IsConnected() {
  int fired = 0;
  int count = SelectSocket(m_socket, SELECT_READ, &fired, 0);
  if (count == SOCKET_ERROR) {
    int error = WSAGetLastError();
    if (error == WSAENOTSOCK || error == WSAENETDOWN || error == WSANOTINITIALISED) return false;
  }
  const bool readable = count != SOCKET_ERROR && (fired & SELECT_READ) != 0;
  SetNonBlocking();
  char byte = 0;
  int peeked = RecvBytes(m_socket, &byte, 1, true);
  // The error is saved before SetBlocking, which could overwrite it.
  int error = peeked == SOCKET_ERROR ? WSAGetLastError() : 0;
  SetBlocking();
  if (peeked == SOCKET_ERROR) {
    if (IsConnectionLostError(error)) return false;
    if (error != WSAEWOULDBLOCK) return true;  // WSAEINPROGRESS, WSAENOTCONN and anything else
    peeked = 0;
  }
  return !(peeked == 0 && readable);
}

bool CTcpClient::Close() {
  if (m_socket != INVALID_SOCKET) {
    SetBlocking();
    ShutdownBoth(m_socket);
    CloseSocket(m_socket);
    m_socket = INVALID_SOCKET;
  }
  return true;
}

bool CTcpClient::SetBlocking() { return SetNonBlockingMode(m_socket, false) != SOCKET_ERROR; }

bool CTcpClient::SetNonBlocking() { return SetNonBlockingMode(m_socket, true) != SOCKET_ERROR; }
