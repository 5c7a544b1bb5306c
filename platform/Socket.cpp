/*
 * Offers Winsock-style socket calls on top of POSIX ones. A failing call usually translates errno
 * to a WSA code, keeps it for the calling thread and returns an error value, so the caller must
 * ask WSAGetLastError on that same thread before another call fails. Sending, receiving, accepting
 * and polling start again after a signal; connecting and closing do not. The waits are built on
 * poll and translate its result into the flags or codes callers expect.
 */
#include "platform/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/Event.h"

namespace platform {
namespace {

// Successful calls do not reset it, so it has meaning only right after a failure.
thread_local int t_lastError = 0;

// Must run straight after the failed call, before anything else can change errno.
int FailWithErrno() {
  t_lastError = MapErrnoToWsa(errno);
  return SOCKET_ERROR;
}

// Hangups and errors need no flag here, since poll reports them unasked. Write and except both
// wait for POLLOUT, and SelectSocket tells them apart afterwards.
int PollEventsFor(int wanted) {
  short events = 0;
  if (wanted & SELECT_READ) {
    events |= POLLIN;
  }
  if (wanted & (SELECT_WRITE | SELECT_EXCEPT)) {
    // A pending connect completes (or fails) by becoming writable.
    events |= POLLOUT;
  }
  return events;
}

// Reading SO_ERROR also clears it, so a second call returns 0 unless a new error has come up.
int PendingSocketError(SOCKET s) {
  int error = 0;
  socklen_t length = sizeof(error);
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
    return errno;
  }
  return error;
}

// 1500 ms becomes 1 s and 500000 us. Zero means no timeout at all, so the call may block for good.
int SetTimeoutOption(SOCKET s, int option, uint32_t milliseconds) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(milliseconds / 1000);
  tv.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
  if (setsockopt(s, SOL_SOCKET, option, &tv, sizeof(tv)) != 0) {
    return FailWithErrno();
  }
  return 0;
}

}  // namespace

int WSAGetLastError() { return t_lastError; }

void WSASetLastError(int error) { t_lastError = error; }

int MapErrnoToWsa(int err) {
  switch (err) {
    case 0:
      return 0;
    case EINTR:
      return WSAEINTR;
    case EACCES:
    case EPERM:
      return WSAEACCES;
    case EFAULT:
      return WSAEFAULT;
    case EINVAL:
      return WSAEINVAL;
    case EMFILE:
    case ENFILE:
      return WSAEMFILE;
#if EAGAIN != EWOULDBLOCK
    // On Linux the two names share one value, and a repeated case label would not compile.
    case EWOULDBLOCK:
#endif
    case EAGAIN:
    // Winsock reports a connect still under way on a non-blocking socket as WSAEWOULDBLOCK, so
    // EINPROGRESS joins EAGAIN.
    case EINPROGRESS:
      return WSAEWOULDBLOCK;
    case EALREADY:
      return WSAEALREADY;
    case ENOTSOCK:
    case EBADF:
      return WSAENOTSOCK;
    case EDESTADDRREQ:
      return WSAEDESTADDRREQ;
    case EMSGSIZE:
      return WSAEMSGSIZE;
    case EPROTOTYPE:
      return WSAEPROTOTYPE;
    case ENOPROTOOPT:
      return WSAENOPROTOOPT;
    case EPROTONOSUPPORT:
      return WSAEPROTONOSUPPORT;
    case EOPNOTSUPP:
      return WSAEOPNOTSUPP;
    case EAFNOSUPPORT:
      return WSAEAFNOSUPPORT;
    case EADDRINUSE:
      return WSAEADDRINUSE;
    case EADDRNOTAVAIL:
      return WSAEADDRNOTAVAIL;
    case ENETDOWN:
      return WSAENETDOWN;
    case ENETUNREACH:
      return WSAENETUNREACH;
    case ENETRESET:
      return WSAENETRESET;
    case ECONNABORTED:
      return WSAECONNABORTED;
    case ECONNRESET:
    // Winsock has no broken-pipe code; a send on a connection that is gone is reported as a reset.
    case EPIPE:
      return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM:
      return WSAENOBUFS;
    case EISCONN:
      return WSAEISCONN;
    case ENOTCONN:
      return WSAENOTCONN;
    case ESHUTDOWN:
      return WSAESHUTDOWN;
    case ETIMEDOUT:
      return WSAETIMEDOUT;
    case ECONNREFUSED:
      return WSAECONNREFUSED;
    case EHOSTUNREACH:
    case EHOSTDOWN:
      return WSAEHOSTUNREACH;
    default:
      // Keeps an unlisted error non-zero and recognisable: errno 5 becomes 10005, which need not
      // be a code Winsock defines.
      return 10000 + err;
  }
}

// POSIX sockets need no process-wide start-up, so this and WSACleanup only report success.
int WSAStartup(uint16_t /*version*/) { return 0; }

int WSACleanup() { return 0; }

SOCKET CreateTcpSocket() {
  // SOCK_CLOEXEC keeps the socket from leaking into programs this process starts.
  SOCKET s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    FailWithErrno();
    return INVALID_SOCKET;
  }
  return s;
}

int CloseSocket(SOCKET s) {
  // Not repeated on EINTR: Linux has released the descriptor by then, and a second close could hit
  // one that another thread has just opened.
  if (close(s) != 0) {
    return FailWithErrno();
  }
  return 0;
}

// Ends traffic both ways and wakes a thread blocked in a receive, but the descriptor stays open
// until CloseSocket.
int ShutdownBoth(SOCKET s) {
  if (shutdown(s, SHUT_RDWR) != 0) {
    return FailWithErrno();
  }
  return 0;
}

// Has to come before BindIpv4 to let a restarted listener take a port whose old connections are
// still in TIME_WAIT.
int SetReuseAddress(SOCKET s) {
  int on = 1;
  if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
    return FailWithErrno();
  }
  return 0;
}

// Without anyAddress only this machine can connect. Port 0 lets the system choose one, which
// GetLocalPort then reports.
int BindIpv4(SOCKET s, uint16_t port, bool anyAddress) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(anyAddress ? INADDR_ANY : INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return FailWithErrno();
  }
  return 0;
}

int ListenSocket(SOCKET s, int backlog) {
  if (listen(s, backlog) != 0) {
    return FailWithErrno();
  }
  return 0;
}

int GetLocalPort(SOCKET s) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  if (getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    FailWithErrno();
    return -1;
  }
  return ntohs(address.sin_port);
}

// The peer address is written only on success. On Linux the new socket does not inherit
// non-blocking mode from the listener.
SOCKET AcceptSocket(SOCKET listener, sockaddr_in* peer) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  SOCKET s;
  do {
    s = accept4(listener, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
  } while (s < 0 && errno == EINTR);
  if (s < 0) {
    FailWithErrno();
    return INVALID_SOCKET;
  }
  if (peer != nullptr) {
    *peer = address;
  }
  return s;
}

// On a non-blocking socket the usual first result is SOCKET_ERROR with WSAEWOULDBLOCK;
// SelectSocket then shows how the connect ended.
int ConnectSocket(SOCKET s, const sockaddr_in& address) {
  if (connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return FailWithErrno();
  }
  return 0;
}

// After false, part of the data may already have gone out, so the whole buffer cannot simply be
// sent again. A full buffer on a non-blocking socket also ends in false.
bool SendAll(SOCKET s, const void* data, size_t length) {
  const auto* bytes = static_cast<const char*>(data);
  size_t sent = 0;
  while (sent < length) {
    // SendBytes takes an int length, so 3000000000 bytes are offered as at most 2147483647 first
    // and the rest in later rounds.
    const size_t chunk = std::min<size_t>(length - sent, static_cast<size_t>(INT32_MAX));
    const int n = SendBytes(s, bytes + sent, static_cast<int>(chunk));
    if (n == SOCKET_ERROR) return false;
    // Without this a send that takes nothing would loop forever.
    if (n == 0) {
      t_lastError = WSAECONNRESET;
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  return true;
}

// WSAEWOULDBLOCK gives false, so a caller can tell a connection that is merely busy from a lost
// one.
bool IsConnectionLostError(int wsaError) {
  switch (wsaError) {
    case WSAECONNRESET:
    case WSAEINTR:
    case WSAEFAULT:
    case WSAEINVAL:
    case WSAENOTSOCK:
    case WSAEMSGSIZE:
    case WSAEOPNOTSUPP:
    case WSAENETDOWN:
    case WSAENETRESET:
    case WSAECONNABORTED:
    case WSAEISCONN:
    case WSAESHUTDOWN:
    case WSAETIMEDOUT:
      return true;
    default:
      return false;
  }
}

int SendBytes(SOCKET s, const void* data, int length) {
  if (length < 0) {
    t_lastError = WSAEINVAL;
    return SOCKET_ERROR;
  }
  ssize_t sent;
  do {
    // Without MSG_NOSIGNAL, sending on a closed connection would raise SIGPIPE, which by default
    // ends the process. The count returned may be less than length.
    sent = send(s, data, static_cast<size_t>(length), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    return FailWithErrno();
  }
  return static_cast<int>(sent);
}

// Zero means the peer has closed its side, or that size was 0. With peek the bytes stay queued and
// the next call returns them again.
int RecvBytes(SOCKET s, void* buffer, int size, bool peek) {
  if (size < 0) {
    t_lastError = WSAEINVAL;
    return SOCKET_ERROR;
  }
  ssize_t got;
  do {
    got = recv(s, buffer, static_cast<size_t>(size), peek ? MSG_PEEK : 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    return FailWithErrno();
  }
  return static_cast<int>(got);
}

int SetNonBlockingMode(SOCKET s, bool nonBlocking) {
  // The current flags are read first so that only O_NONBLOCK changes.
  int flags = fcntl(s, F_GETFL, 0);
  if (flags < 0) {
    return FailWithErrno();
  }
  flags = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (fcntl(s, F_SETFL, flags) != 0) {
    return FailWithErrno();
  }
  return 0;
}

// A count of 0 means either that nothing has arrived or that the peer has closed; RecvBytes tells
// which.
int BytesAvailable(SOCKET s, unsigned long* count) {
  int waiting = 0;
  if (ioctl(s, FIONREAD, &waiting) != 0) {
    return FailWithErrno();
  }
  *count = waiting > 0 ? static_cast<unsigned long>(waiting) : 0;
  return 0;
}

// A receive that runs out of time fails with EAGAIN and so shows as WSAEWOULDBLOCK. The poll-based
// waits ignore this setting.
int SetReceiveTimeoutMs(SOCKET s, uint32_t milliseconds) { return SetTimeoutOption(s, SO_RCVTIMEO, milliseconds); }

int SetSendTimeoutMs(SOCKET s, uint32_t milliseconds) { return SetTimeoutOption(s, SO_SNDTIMEO, milliseconds); }

int SetNoDelay(SOCKET s, bool noDelay) {
  const int value = noDelay ? 1 : 0;
  if (setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &value, sizeof(value)) != 0) return FailWithErrno();
  return 0;
}

// A failed query also reads as false and leaves the last error untouched.
bool GetNoDelay(SOCKET s) {
  int value = 0;
  socklen_t length = sizeof(value);
  return getsockopt(s, IPPROTO_TCP, TCP_NODELAY, &value, &length) == 0 && value != 0;
}

// Returns how many of the wanted flags fired, 0 when none did, or SOCKET_ERROR.
int SelectSocket(SOCKET s, int wanted, int* fired, int timeoutMs) {
  *fired = 0;
  if (s < 0) {
    t_lastError = WSAENOTSOCK;
    return SOCKET_ERROR;
  }
  pollfd entry{};
  entry.fd = s;
  entry.events = static_cast<short>(PollEventsFor(wanted));
  int ready;
  do {
    // A signal restarts the wait with the full timeout, so the total can exceed timeoutMs.
    ready = poll(&entry, 1, timeoutMs < 0 ? -1 : timeoutMs);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) {
    return FailWithErrno();
  }
  if (ready == 0) {
    return 0;
  }
  if (entry.revents & POLLNVAL) {
    t_lastError = WSAENOTSOCK;
    return SOCKET_ERROR;
  }
  int result = 0;
  // A hangup or error counts as ready, because the next read or write will then return at once
  // with the reason.
  const bool hangup = (entry.revents & (POLLHUP | POLLERR)) != 0;
  if ((wanted & SELECT_READ) && ((entry.revents & POLLIN) || hangup)) {
    result |= SELECT_READ;
  }
  if ((wanted & (SELECT_WRITE | SELECT_EXCEPT)) && ((entry.revents & POLLOUT) || hangup)) {
    // Writable with a pending error is how a failed connect shows itself here; Winsock puts
    // such a socket in the exception set instead.
    if (PendingSocketError(s) != 0 || ((entry.revents & POLLERR) && !(entry.revents & POLLOUT))) {
      // A refused connect with write and except wanted sets only SELECT_EXCEPT and returns 1; with
      // write alone it returns 0.
      if (wanted & SELECT_EXCEPT) {
        result |= SELECT_EXCEPT;
      }
    } else if (wanted & SELECT_WRITE) {
      result |= SELECT_WRITE;
    }
  }
  *fired = result;
  int count = 0;
  for (int flag : {SELECT_READ, SELECT_WRITE, SELECT_EXCEPT}) {
    if (result & flag) {
      ++count;
    }
  }
  return count;
}

int WaitReadableOrEvent(SOCKET s, CEvent* event, int timeoutMs) {
  return WaitReadableOrEvents(s, event, nullptr, timeoutMs);
}

int WaitReadableOrEvents(SOCKET s, CEvent* first, CEvent* second, int timeoutMs) {
  if (s < 0) {
    t_lastError = WSAENOTSOCK;
    return SOCKET_ERROR;
  }
  pollfd entries[3]{};
  entries[0].fd = s;
  entries[0].events = POLLIN;
  nfds_t count = 1;
  // Runs parallel to entries, because skipped events close up the array. With first null and
  // second given, entries[1] is second and resultOf[1] is WAIT_SOCKET_EVENT + 1.
  int resultOf[3] = {WAIT_SOCKET_READABLE, 0, 0};
  CEvent* events[2] = {first, second};
  for (int i = 0; i < 2; ++i) {
    if (events[i] == nullptr) continue;
    const int eventFd = events[i]->GetPollFd();
    if (eventFd < 0) continue;
    entries[count].fd = eventFd;
    entries[count].events = POLLIN;
    resultOf[count] = WAIT_SOCKET_EVENT + i;
    ++count;
  }
  int ready;
  do {
    ready = poll(entries, count, timeoutMs < 0 ? -1 : timeoutMs);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) {
    return FailWithErrno();
  }
  // Events are checked before the socket, so steady traffic cannot hide one, and first wins over
  // second. Nothing here resets an event.
  for (nfds_t i = 1; i < count; ++i) {
    if (entries[i].revents & POLLIN) return resultOf[i];
  }
  if (entries[0].revents & POLLNVAL) {
    t_lastError = WSAENOTSOCK;
    return SOCKET_ERROR;
  }
  if (entries[0].revents & (POLLIN | POLLHUP | POLLERR)) {
    return WAIT_SOCKET_READABLE;
  }
  return 0;
}

bool ParseIpv4(const std::string& text, in_addr* address) { return inet_pton(AF_INET, text.c_str(), address) == 1; }

// Returns the error code itself rather than SOCKET_ERROR. A literal address skips the lookup,
// which may otherwise block.
int ResolveIpv4(const std::string& host, in_addr* address) {
  if (ParseIpv4(host, address)) {
    return 0;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Without a socket type the list could hold each address several times.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  // Only the first address is used, and it is copied out before the list is freed.
  if (rc == 0 && found != nullptr) {
    *address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return 0;
  }
  if (found != nullptr) {
    freeaddrinfo(found);
  }
  int code;
  switch (rc) {
    case EAI_AGAIN:
      code = WSATRY_AGAIN;
      break;
    case EAI_FAIL:
    case EAI_MEMORY:
    case EAI_SYSTEM:
      code = WSANO_RECOVERY;
      break;
#ifdef EAI_NODATA
    case EAI_NODATA:
      code = WSANO_DATA;
      break;
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
      code = WSANO_DATA;
      break;
#endif
    default:  // EAI_NONAME and anything else: the name is not known.
      code = WSAHOST_NOT_FOUND;
      break;
  }
  t_lastError = code;
  return code;
}

std::string FormatIpv4(const in_addr& address) {
  char text[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, &address, text, sizeof(text)) == nullptr) {
    return "0.0.0.0";
  }
  return text;
}

// The port comes in host order and is swapped here; the address is already in network order and is
// copied unchanged.
sockaddr_in MakeIpv4Address(const in_addr& address, uint16_t port) {
  sockaddr_in result{};
  result.sin_family = AF_INET;
  result.sin_port = htons(port);
  result.sin_addr = address;
  return result;
}

}  // namespace platform
