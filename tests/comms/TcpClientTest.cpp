// The outbound TCP client over loopback: connect failures and their codes, whole sends, and the
// receive wait ending on data, on a closed peer and on the ValueLink stop event.
#include "comms/tls/TcpClient.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "comms/transport/TransportEvents.h"
#include "platform/Event.h"
#include "platform/Socket.h"
#include "tests/support/FixedClock.h"

namespace {

using namespace platform;

struct Listener {
  CSocketHandle socket{CreateTcpSocket()};
  uint16_t port = 0;
  Listener() {
    EXPECT_EQ(BindIpv4(socket.Get(), 0, false), 0);
    EXPECT_EQ(ListenSocket(socket.Get(), 4), 0);
    port = static_cast<uint16_t>(GetLocalPort(socket.Get()));
  }
  CSocketHandle Accept() { return CSocketHandle(AcceptSocket(socket.Get(), nullptr)); }
};

// A port nothing listens on: bound, then closed.
uint16_t ClosedPort() {
  CSocketHandle s(CreateTcpSocket());
  EXPECT_EQ(BindIpv4(s.Get(), 0, false), 0);
  return static_cast<uint16_t>(GetLocalPort(s.Get()));
}

TEST(TcpClient, StartsWithNoErrorAndNoSocket) {
  CTcpClient client;
  EXPECT_EQ(client.GetLastError(), 9999);
  EXPECT_EQ(client.GetLastErrorText(), "");
  char buffer[8];
  EXPECT_EQ(client.Receive(buffer, sizeof(buffer), 1000), 0);  // closed: 0 at once
  EXPECT_EQ(client.Send("x", 0), 0);
}

// Exposes the socket, to read its options.
class COptionsTcpClient : public CTcpClient {
public:
  using CTcpClient::Socket;
};

TEST(TcpClient, ConnectionSendsWithoutDelay) {
  Listener listener;
  COptionsTcpClient client;
  ASSERT_TRUE(client.Connect("127.0.0.1", listener.port, 3000));
  CSocketHandle peer = listener.Accept();
  EXPECT_TRUE(GetNoDelay(client.Socket()));
}

TEST(TcpClient, ConnectFailuresCarryTheirCodesAndLeaveNothingOpen) {
  CTcpClient client;
  EXPECT_FALSE(client.Connect("127.0.0.1", ClosedPort(), 3000));
  EXPECT_EQ(client.GetLastError(), 3006);
  EXPECT_EQ(client.GetLastErrorText(), "Socket Error Trying to Connect [3006]");
  EXPECT_FALSE(client.IsOpen());
  EXPECT_TRUE(client.Close());

  EXPECT_FALSE(client.Connect("no-such-host.invalid", 443, 3000));
  EXPECT_GE(client.GetLastError(), 11001);
  EXPECT_LE(client.GetLastError(), 11004);
  EXPECT_EQ(client.GetLastErrorText(),
            "DNS Lookup of 'no-such-host.invalid' Failed with Error " + std::to_string(client.GetLastError()) + ".");
  EXPECT_FALSE(client.IsOpen());
}

TEST(TcpClient, ReconnectsAfterAFailedAttempt) {
  CTcpClient client;
  ASSERT_FALSE(client.Connect("127.0.0.1", ClosedPort(), 1000));
  Listener listener;
  ASSERT_TRUE(client.Connect("localhost", listener.port, 3000));
  CSocketHandle server = listener.Accept();
  EXPECT_TRUE(client.IsConnected());
  EXPECT_EQ(client.GetLastError(), 3006);  // a success does not clear the last failure
}

TEST(TcpClient, SendsTheWholeBufferOrFails) {
  Listener listener;
  CTcpClient client;
  ASSERT_TRUE(client.Connect("127.0.0.1", listener.port, 3000));
  CSocketHandle server = listener.Accept();
  std::string big(1 << 20, 'b');  // far more than one socket buffer
  std::thread reader([&] {
    std::string got;
    char chunk[65536];
    while (got.size() < big.size()) {
      int n = RecvBytes(server.Get(), chunk, sizeof(chunk));
      if (n <= 0) break;
      got.append(chunk, static_cast<size_t>(n));
    }
    EXPECT_EQ(got.size(), big.size());
  });
  EXPECT_EQ(client.Send(big.data(), static_cast<int>(big.size())), static_cast<int>(big.size()));
  reader.join();

  client.Close();
  EXPECT_EQ(client.Send("x", 1), SOCKET_ERROR);
  EXPECT_EQ(client.GetLastError(), 3003);
  EXPECT_EQ(client.GetLastErrorText(), "Socket Error Sending 3003");
}

TEST(TcpClient, ReceiveReturnsWaitingDataOrZeroAtOnce) {
  Listener listener;
  CTcpClient client;
  ASSERT_TRUE(client.Connect("127.0.0.1", listener.port, 3000));
  CSocketHandle server = listener.Accept();
  char buffer[16];
  EXPECT_EQ(client.Receive(buffer, sizeof(buffer), 0), 0);  // nothing waiting
  ASSERT_EQ(SendBytes(server.Get(), "hello", 5), 5);
  EXPECT_EQ(client.Receive(buffer, sizeof(buffer), 30000), 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  // A peer that closed in order: not connected, 0 at once.
  server.Reset();
  EXPECT_FALSE(client.IsConnected());
  EXPECT_EQ(client.Receive(buffer, sizeof(buffer), 60000), 0);
}

TEST(TcpClient, StopEventEndsAWaitingReceive) {
  Listener listener;
  CTcpClient client;
  ASSERT_TRUE(client.Connect("127.0.0.1", listener.port, 3000));
  CSocketHandle server = listener.Accept();
  g_ValueLinkStopEvent.Reset();
  // The tick stands still, so only the stop event can end the receive: one that ignored the
  // event would still be waiting when the test looks.
  testsupport::CFixedTick tick(1000);
  int result = -1;
  CEvent ended(true);
  std::thread receiver([&] {
    char buffer[16];
    result = client.Receive(buffer, sizeof(buffer), 120000);
    ended.Set();
  });
  g_ValueLinkStopEvent.Set();
  const bool endedByTheStop = ended.Wait(testsupport::kStopWaitMs) == WAIT_OBJECT_0;
  tick.Advance(120001);  // lets a receive that ignored the event end on its budget
  receiver.join();
  g_ValueLinkStopEvent.Reset();
  EXPECT_TRUE(endedByTheStop) << "the receive waited for its budget";
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(client.IsConnected());
}

}  // namespace
