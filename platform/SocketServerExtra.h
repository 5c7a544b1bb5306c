// Socket operations the lane server and its tests need beside those of Socket.h.
#pragma once

#include "platform/Socket.h"

namespace platform {

// 1 when the socket is in non-blocking mode, 0 when it blocks, SOCKET_ERROR on failure.
int GetNonBlockingMode(SOCKET s);
// TCP_NODELAY: each send goes out at once instead of waiting for the peer to acknowledge the
// previous one (a reply right after an acknowledgement would otherwise wait for the peer's
// delayed ACK, some 40 ms).
int SetNoDelay(SOCKET s);
// Closes the socket so that the peer sees a reset instead of an orderly close (SO_LINGER with
// a zero time-out). The handle must not be used afterwards.
int AbortiveClose(SOCKET s);

}  // namespace platform
