// IPv4 TCP sockets with Winsock's shape: SOCKET handles, SOCKET_ERROR results and a per-thread
// last error that holds Winsock error numbers (WSAEWOULDBLOCK 10035 and the rest), mapped from
// errno in one table. Sends never raise SIGPIPE, waits use poll() (no descriptor limit), a
// non-blocking connect reports "in progress" as WSAEWOULDBLOCK and a failed connect shows up in the
// exception set as it does on Windows, and name lookup is thread-safe.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace platform {

class CEvent;

using SOCKET = int;
inline constexpr SOCKET INVALID_SOCKET = -1;
inline constexpr int SOCKET_ERROR = -1;

// Winsock error numbers.
inline constexpr int WSAEINTR = 10004;
inline constexpr int WSAEBADF = 10009;
inline constexpr int WSAEACCES = 10013;
inline constexpr int WSAEFAULT = 10014;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAEMFILE = 10024;
inline constexpr int WSAEWOULDBLOCK = 10035;
inline constexpr int WSAEINPROGRESS = 10036;
inline constexpr int WSAEALREADY = 10037;
inline constexpr int WSAENOTSOCK = 10038;
inline constexpr int WSAEDESTADDRREQ = 10039;
inline constexpr int WSAEMSGSIZE = 10040;
inline constexpr int WSAEPROTOTYPE = 10041;
inline constexpr int WSAENOPROTOOPT = 10042;
inline constexpr int WSAEPROTONOSUPPORT = 10043;
inline constexpr int WSAEOPNOTSUPP = 10045;
inline constexpr int WSAEAFNOSUPPORT = 10047;
inline constexpr int WSAEADDRINUSE = 10048;
inline constexpr int WSAEADDRNOTAVAIL = 10049;
inline constexpr int WSAENETDOWN = 10050;
inline constexpr int WSAENETUNREACH = 10051;
inline constexpr int WSAENETRESET = 10052;
inline constexpr int WSAECONNABORTED = 10053;
inline constexpr int WSAECONNRESET = 10054;
inline constexpr int WSAENOBUFS = 10055;
inline constexpr int WSAEISCONN = 10056;
inline constexpr int WSAENOTCONN = 10057;
inline constexpr int WSAESHUTDOWN = 10058;
inline constexpr int WSAETIMEDOUT = 10060;
inline constexpr int WSAECONNREFUSED = 10061;
inline constexpr int WSAEHOSTUNREACH = 10065;
inline constexpr int WSANOTINITIALISED = 10093;
// Name lookup failures.
inline constexpr int WSAHOST_NOT_FOUND = 11001;
inline constexpr int WSATRY_AGAIN = 11002;
inline constexpr int WSANO_RECOVERY = 11003;
inline constexpr int WSANO_DATA = 11004;

// The calling thread's last socket error (a Winsock number), set by every failing call below.
int WSAGetLastError();
void WSASetLastError(int error);
// The Winsock number for an errno value (EBADF counts as WSAENOTSOCK, EINPROGRESS as
// WSAEWOULDBLOCK); an errno without a Winsock counterpart is returned as 10000 + errno.
int MapErrnoToWsa(int err);

// Winsock start-up and clean-up have nothing to do here; they always succeed (0).
int WSAStartup(uint16_t version);
int WSACleanup();

// A new AF_INET SOCK_STREAM socket, or INVALID_SOCKET.
SOCKET CreateTcpSocket();
// Closes the handle (0 or SOCKET_ERROR). The handle must not be used afterwards.
int CloseSocket(SOCKET s);
// shutdown(SD_BOTH).
int ShutdownBoth(SOCKET s);
// Sets SO_REUSEADDR so a restarted listener can bind while old connections sit in TIME_WAIT; a
// second live listener on the port is still refused.
int SetReuseAddress(SOCKET s);
// Binds to INADDR_ANY (anyAddress) or 127.0.0.1 and the port (0: the system picks one).
int BindIpv4(SOCKET s, uint16_t port, bool anyAddress = true);
int ListenSocket(SOCKET s, int backlog);
// The local port of a bound socket in host byte order, or -1.
int GetLocalPort(SOCKET s);
// Blocks in accept(); the peer's address goes to *peer when given. INVALID_SOCKET on failure.
SOCKET AcceptSocket(SOCKET listener, sockaddr_in* peer);
// connect(). On a non-blocking socket "in progress" fails with WSAEWOULDBLOCK, as on Windows.
int ConnectSocket(SOCKET s, const sockaddr_in& address);
// One send() without SIGPIPE: bytes sent or SOCKET_ERROR. A short count is possible.
int SendBytes(SOCKET s, const void* data, int length);
// Sends every byte, with as many send() calls as it takes (a POSIX send may stop short, where a
// blocking Winsock send takes the whole buffer or fails). False when a send failed or took
// nothing; the socket error is left for WSAGetLastError (WSAECONNRESET when the peer took nothing).
bool SendAll(SOCKET s, const void* data, size_t length);
inline bool SendAll(SOCKET s, const std::string& bytes) { return SendAll(s, bytes.data(), bytes.size()); }
// The connection-liveness rule shared by every "is the peer still there" check: true for the
// socket errors after which the connection is gone (reset, aborted, shut down, timed out, a bad
// or unusable socket), false for the others (would block, in progress, not connected, ...).
bool IsConnectionLostError(int wsaError);
// One recv(): bytes read, 0 when the peer closed, SOCKET_ERROR. peek: MSG_PEEK.
int RecvBytes(SOCKET s, void* buffer, int size, bool peek = false);
// FIONBIO: true switches the socket to non-blocking mode.
int SetNonBlockingMode(SOCKET s, bool nonBlocking);
// FIONREAD: bytes waiting to be read.
int BytesAvailable(SOCKET s, unsigned long* count);
// SO_RCVTIMEO / SO_SNDTIMEO in milliseconds (0: no time-out).
int SetReceiveTimeoutMs(SOCKET s, uint32_t milliseconds);
int SetSendTimeoutMs(SOCKET s, uint32_t milliseconds);
// TCP_NODELAY: small writes go out at once instead of waiting for the peer's acknowledgement.
int SetNoDelay(SOCKET s, bool noDelay);
// Whether TCP_NODELAY is on (false when it cannot be read).
bool GetNoDelay(SOCKET s);

// select() on one socket. Ask for any of the three sets; on return the flags say which fired.
// A socket whose pending connect failed (SO_ERROR set) is reported in the exception set only,
// and a hang-up or error condition counts as readable (the next recv reports it), as Winsock
// does. Result: the number of sets that fired (0 on time-out) or SOCKET_ERROR. timeoutMs < 0
// waits without limit.
inline constexpr int SELECT_READ = 1;
inline constexpr int SELECT_WRITE = 2;
inline constexpr int SELECT_EXCEPT = 4;
int SelectSocket(SOCKET s, int wanted, int* fired, int timeoutMs);

// Waits until the socket is readable or the manual-reset event is set. Returns 1 readable,
// 2 event set, 0 time-out, SOCKET_ERROR on failure. timeoutMs < 0 waits without limit.
inline constexpr int WAIT_SOCKET_READABLE = 1;
inline constexpr int WAIT_SOCKET_EVENT = 2;
int WaitReadableOrEvent(SOCKET s, CEvent* event, int timeoutMs);
// The same with two manual-reset events: 2 when the first is set, 3 when only the second is.
int WaitReadableOrEvents(SOCKET s, CEvent* first, CEvent* second, int timeoutMs);

// Thread-safe IPv4 lookup of a host name or dotted address. 0 with *address filled, or the
// Winsock lookup code (WSAHOST_NOT_FOUND, WSATRY_AGAIN, WSANO_RECOVERY, WSANO_DATA), which is
// also left as the thread's last error.
int ResolveIpv4(const std::string& host, in_addr* address);
// Parses dotted decimal text; false when it is not an IPv4 address.
bool ParseIpv4(const std::string& text, in_addr* address);
// Dotted decimal text of an address.
std::string FormatIpv4(const in_addr& address);
// A sockaddr_in for the address and port (host byte order).
sockaddr_in MakeIpv4Address(const in_addr& address, uint16_t port);

// Owns a socket handle: closes it on destruction unless released.
class CSocketHandle {
public:
  CSocketHandle() = default;
  explicit CSocketHandle(SOCKET s) : m_socket(s) {}
  ~CSocketHandle() { Reset(); }
  CSocketHandle(const CSocketHandle&) = delete;
  CSocketHandle& operator=(const CSocketHandle&) = delete;
  CSocketHandle(CSocketHandle&& other) noexcept : m_socket(other.Release()) {}
  CSocketHandle& operator=(CSocketHandle&& other) noexcept {
    if (this != &other) {
      Reset(other.Release());
    }
    return *this;
  }

  SOCKET Get() const { return m_socket; }
  bool IsValid() const { return m_socket != INVALID_SOCKET; }
  SOCKET Release() {
    SOCKET s = m_socket;
    m_socket = INVALID_SOCKET;
    return s;
  }
  void Reset(SOCKET s = INVALID_SOCKET) {
    if (m_socket != INVALID_SOCKET) {
      CloseSocket(m_socket);
    }
    m_socket = s;
  }

private:
  SOCKET m_socket = INVALID_SOCKET;
};

}  // namespace platform
