/*
 * Small socket option helpers; where they report a failed system call themselves, errno becomes
 * the thread's Winsock error.
 */
#include "platform/SocketServerExtra.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

int GetNonBlockingMode(SOCKET s) {
  int flags = fcntl(s, F_GETFL, 0);
  if (flags < 0) {
    WSASetLastError(MapErrnoToWsa(errno));
    return SOCKET_ERROR;
  }
  return (flags & O_NONBLOCK) != 0 ? 1 : 0;
}

int SetNoDelay(SOCKET s) {
  int on = 1;
  if (setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0) {
    WSASetLastError(MapErrnoToWsa(errno));
    return SOCKET_ERROR;
  }
  return 0;
}

int AbortiveClose(SOCKET s) {
  linger option{};
  option.l_onoff = 1;
  option.l_linger = 0;
  // The linger option has to be in place before the close, because it decides how that close ends
  // the connection.
  setsockopt(s, SOL_SOCKET, SO_LINGER, &option, sizeof(option));
  return CloseSocket(s);
}

}  // namespace platform
