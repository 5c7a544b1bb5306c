/*
 * Checks the Winsock-style socket functions over real loopback connections. Listener and Pair set
 * up the sockets, and the cases then look at return values, the last error and the sets that
 * SelectSocket reports. Waits for network progress have a limit of five seconds where a failure
 * could otherwise hang the run.
 */
#include "platform/Socket.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "platform/Event.h"

namespace {

using namespace platform;

// A listener on 127.0.0.1 with a system-chosen port.
struct Listener {
  CSocketHandle socket{CreateTcpSocket()};
  uint16_t port = 0;
  // Uses EXPECT because the fatal ASSERT macros cannot be used in a constructor.
  Listener() {
    EXPECT_TRUE(socket.IsValid());
    EXPECT_EQ(SetReuseAddress(socket.Get()), 0);
    // Port 0 lets the system choose, so the real number can be read back only after the bind.
    EXPECT_EQ(BindIpv4(socket.Get(), 0, false), 0);
    EXPECT_EQ(ListenSocket(socket.Get(), 5), 0);
    port = static_cast<uint16_t>(GetLocalPort(socket.Get()));
  }
};

sockaddr_in Loopback(uint16_t port) {
  in_addr address{};
  EXPECT_TRUE(ParseIpv4("127.0.0.1", &address));
  return MakeIpv4Address(address, port);
}

// A connected pair: client side and the accepted server side.
struct Pair {
  // Declared first, so it is already listening when the constructor body connects the client.
  Listener listener;
  CSocketHandle client{CreateTcpSocket()};
  CSocketHandle server;
  Pair() {
    // One thread can do both steps: the connect completes from the listener's backlog before
    // AcceptSocket is called.
    EXPECT_EQ(ConnectSocket(client.Get(), Loopback(listener.port)), 0);
    server.Reset(AcceptSocket(listener.socket.Get(), nullptr));
    EXPECT_TRUE(server.IsValid());
  }
};

TEST(SocketErrors, ErrnoMapsToWinsockNumbers) {
  struct Case {
    int err;
    int wsa;
  } cases[] = {
      {EAGAIN, WSAEWOULDBLOCK},
      {EINPROGRESS, WSAEWOULDBLOCK},
      {EINTR, WSAEINTR},
      {EFAULT, WSAEFAULT},
      {EINVAL, WSAEINVAL},
      {ENOTSOCK, WSAENOTSOCK},
      {EBADF, WSAENOTSOCK},  // a closed descriptor must not look like a live socket
      {EMSGSIZE, WSAEMSGSIZE},
      {EOPNOTSUPP, WSAEOPNOTSUPP},
      {ENETDOWN, WSAENETDOWN},
      {ENETRESET, WSAENETRESET},
      {ECONNABORTED, WSAECONNABORTED},
      {ECONNRESET, WSAECONNRESET},
      {EPIPE, WSAECONNRESET},
      {EISCONN, WSAEISCONN},
      {ENOTCONN, WSAENOTCONN},
      {ESHUTDOWN, WSAESHUTDOWN},
      {ETIMEDOUT, WSAETIMEDOUT},
      {ECONNREFUSED, WSAECONNREFUSED},
      {EADDRINUSE, WSAEADDRINUSE},
  };
  // Several errno values share a code, such as EPIPE and ECONNRESET, so callers need to test for
  // only one of them.
  for (const Case& c : cases) {
    EXPECT_EQ(MapErrnoToWsa(c.err), c.wsa) << "errno " << c.err;
  }
}

TEST(SocketConnect, NonBlockingConnectReportsWouldBlockThenWritable) {
  Listener listener;
  CSocketHandle client(CreateTcpSocket());
  ASSERT_EQ(SetNonBlockingMode(client.Get(), true), 0);
  int rc = ConnectSocket(client.Get(), Loopback(listener.port));
  // A loopback connect may finish at once, so the error is checked only when one was reported.
  if (rc == SOCKET_ERROR) {
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  }
  int fired = 0;
  EXPECT_EQ(SelectSocket(client.Get(), SELECT_WRITE | SELECT_EXCEPT, &fired, 5000), 1);
  // Exactly the write bit: the except bit would mean that the connect had failed.
  EXPECT_EQ(fired, SELECT_WRITE);
}

TEST(SocketConnect, RefusedConnectShowsInTheExceptionSet) {
  uint16_t closedPort;
  {
    // Leaving this scope closes the listener, which yields a port number where nothing listens any
    // more.
    Listener gone;
    closedPort = gone.port;
  }
  CSocketHandle client(CreateTcpSocket());
  ASSERT_EQ(SetNonBlockingMode(client.Get(), true), 0);
  int rc = ConnectSocket(client.Get(), Loopback(closedPort));
  ASSERT_TRUE(rc == SOCKET_ERROR);
  // The refusal may be known at once or only after the connect has gone on in the background, so
  // both ways of reporting it are accepted.
  if (WSAGetLastError() == WSAEWOULDBLOCK) {
    int fired = 0;
    EXPECT_EQ(SelectSocket(client.Get(), SELECT_WRITE | SELECT_EXCEPT, &fired, 5000), 1);
    EXPECT_EQ(fired, SELECT_EXCEPT);
  } else {
    EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
  }
}

TEST(SocketListen, SecondLiveListenerOnThePortIsRefused) {
  Listener first;
  CSocketHandle second(CreateTcpSocket());
  ASSERT_EQ(SetReuseAddress(second.Get()), 0);
  // Address reuse is set on both sockets, yet the bind must fail while the first one is listening.
  EXPECT_EQ(BindIpv4(second.Get(), first.port, false), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE);
}

TEST(SocketIo, SendToClosedPeerFailsWithoutSignal) {
  Pair pair;
  pair.server.Reset();
  char byte = 'x';
  int result = 0;
  // The first send may still be accepted locally; a later one sees the reset.
  for (int i = 0; i < 100 && result != SOCKET_ERROR; ++i) {
    // By default, writing to a broken connection raises SIGPIPE and ends the process, so reaching
    // the checks below shows that the failure comes back as a result.
    result = SendBytes(pair.client.Get(), &byte, 1);
  }
  EXPECT_EQ(result, SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
}

TEST(SocketIo, PeekAndAvailableDoNotConsume) {
  Pair pair;
  ASSERT_EQ(SendBytes(pair.client.Get(), "abc", 3), 3);
  int fired = 0;
  ASSERT_EQ(SelectSocket(pair.server.Get(), SELECT_READ, &fired, 5000), 1);
  unsigned long waiting = 0;
  ASSERT_EQ(BytesAvailable(pair.server.Get(), &waiting), 0);
  EXPECT_EQ(waiting, 3u);
  char buffer[8] = {};
  // The last argument asks for a peek: the byte is returned but stays queued, so the next read
  // still gets all three.
  EXPECT_EQ(RecvBytes(pair.server.Get(), buffer, 1, true), 1);
  EXPECT_EQ(RecvBytes(pair.server.Get(), buffer, sizeof(buffer)), 3);
  EXPECT_EQ(std::string(buffer, 3), "abc");
}

TEST(SocketIo, NonBlockingReceiveOnIdleSocketWouldBlock) {
  Pair pair;
  ASSERT_EQ(SetNonBlockingMode(pair.server.Get(), true), 0);
  char byte;
  // An empty but open connection gives an error, not 0, because 0 stands for a closed peer.
  EXPECT_EQ(RecvBytes(pair.server.Get(), &byte, 1, true), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
}

TEST(SocketIo, OrderlyCloseReadsAsReadableAndZero) {
  Pair pair;
  pair.client.Reset();
  int fired = 0;
  EXPECT_EQ(SelectSocket(pair.server.Get(), SELECT_READ, &fired, 5000), 1);
  char byte;
  // Select reports the close as readable; only the zero from the read tells it from data.
  EXPECT_EQ(RecvBytes(pair.server.Get(), &byte, 1), 0);
}

TEST(SocketWait, EventEndsTheWaitAndDataIsSeen) {
  Pair pair;
  CEvent stop(true);
  // A timeout of 0 checks once and returns 0 if nothing is ready, while the -1 below waits without
  // limit.
  EXPECT_EQ(WaitReadableOrEvent(pair.server.Get(), &stop, 0), 0);
  std::thread setter([&] { stop.Set(); });
  EXPECT_EQ(WaitReadableOrEvent(pair.server.Get(), &stop, -1), WAIT_SOCKET_EVENT);
  setter.join();
  // The event is manual-reset and still set, so without this the next wait could end on it and not
  // on the data.
  stop.Reset();
  ASSERT_EQ(SendBytes(pair.client.Get(), "z", 1), 1);
  EXPECT_EQ(WaitReadableOrEvent(pair.server.Get(), &stop, 5000), WAIT_SOCKET_READABLE);
}

TEST(SocketLookup, NamesAndAddresses) {
  in_addr address{};
  EXPECT_EQ(ResolveIpv4("127.0.0.1", &address), 0);
  EXPECT_EQ(FormatIpv4(address), "127.0.0.1");
  EXPECT_EQ(ResolveIpv4("localhost", &address), 0);
  // Without a resolver the lookup may only say "try again"; either way it is a lookup code.
  int code = ResolveIpv4("no-such-host.invalid", &address);
  // The lookup codes are consecutive numbers from WSAHOST_NOT_FOUND to WSANO_DATA, so two bounds
  // cover them all.
  EXPECT_GE(code, WSAHOST_NOT_FOUND);
  EXPECT_LE(code, WSANO_DATA);
  EXPECT_EQ(WSAGetLastError(), code);
}

}  // namespace
