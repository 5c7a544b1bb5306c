/*
 * Tests the socket server and its connections over real loopback TCP, with CTestLane as the
 * client. CScriptedServer creates a CScriptedConnection for a lane, and the connection's callbacks
 * go back through Run to the handler the test gave, so the test decides what a connection does.
 * AnnounceAndHold is the usual handler: its OK or TOO frame tells the lane which callback ran, and
 * reading it proves that the connection is being served before the test goes on. Results carries
 * values from a handler to the test thread, where they are checked.
 */
#include "posserver/SocketServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "platform/Socket.h"
#include "platform/SocketServerExtra.h"
#include "tests/posserver/TestLane.h"

namespace {

using namespace platform;
using testlane::CTestLane;
using testlane::kWaitMs;

// Declared early because Handler takes a reference to it, while the class itself needs the
// server's Run.
class CScriptedConnection;

// A server whose connections run a handler the test gives; it counts what happens to them.
class CScriptedServer : public CSocketServer {
public:
  using Handler = std::function<void(CScriptedConnection&, bool tooMany)>;
  explicit CScriptedServer(Handler handler) : m_handler(std::move(handler)) {}
  // The wait belongs in this destructor and not in a base one: running connections still use
  // m_handler, and their release locks m_lock, and both are gone once this class is destroyed.
  ~CScriptedServer() override { StopAndWaitForConnections(); }

  // Port 0 lets the system pick a free port, which GetPort then reports, so tests do not clash
  // over a fixed number.
  int ListenLoopback() { return Listen(0, 5, false); }

  void Run(CScriptedConnection& connection, bool tooMany) { m_handler(connection, tooMany); }

  // Waits until that many connection objects have been released.
  bool WaitReleased(int count) {
    // ReleaseConnection raises the count under the same lock, so a release between the check and
    // the wait cannot be missed. The total is compared, so releases from before the call count
    // too. The result is false when the time runs out.
    std::unique_lock<std::mutex> guard(m_lock);
    return m_changed.wait_for(guard, std::chrono::milliseconds(testlane::kWaitMs),
                              [&] { return released.load() >= count; });
  }

  // Atomic because the server's threads change the counts while the test thread reads them.
  std::atomic<int> created{0};
  std::atomic<int> released{0};
  std::atomic<int> dropped{0};
  // When set, the accept thread stays in the drop of an over-the-ceiling connection until Stop
  // asks it to end (set when it got there, and whether the stop released it).
  bool holdDropped = false;
  CEvent dropHeld{true};
  std::atomic<bool> dropReleasedByStop{false};

protected:
  CSocketConnection* CreateConnection() override;
  void ReleaseConnection(CSocketConnection* connection) override;
  void OnConnectionDropped(const std::string&) override {
    dropped.fetch_add(1);
    if (!holdDropped) return;
    dropHeld.Set();
    // The wait is bounded, so a stop that never signals the event leaves the flag false and does
    // not hang the test.
    dropReleasedByStop.store(GetAcceptStopEvent()->Wait(kWaitMs) == WAIT_OBJECT_0);
  }

private:
  Handler m_handler;
  std::mutex m_lock;
  std::condition_variable m_changed;
};

class CScriptedConnection : public CSocketConnection {
public:
  explicit CScriptedConnection(CScriptedServer& server) : m_server(server) {}
  void OnConnect() override { m_server.Run(*this, false); }
  void OnTooManyConnections() override { m_server.Run(*this, true); }

private:
  CScriptedServer& m_server;
};

CSocketConnection* CScriptedServer::CreateConnection() {
  created.fetch_add(1);
  return new CScriptedConnection(*this);
}

// The connection is deleted before the count rises, so a test let go by WaitReleased knows that
// its destructor has finished.
void CScriptedServer::ReleaseConnection(CSocketConnection* connection) {
  delete connection;
  std::lock_guard<std::mutex> guard(m_lock);
  released.fetch_add(1);
  m_changed.notify_all();
}

// Says which path served the lane, then waits until the lane closes or the server shuts down.
void AnnounceAndHold(CScriptedConnection& connection, bool tooMany) {
  connection.Send(tooMany ? "TOO\x03" : "OK\x03");
  char buffer[64];
  // The flag is tested on each turn, so a shutdown ends the handler once the wait returns. Bytes
  // from the lane are read and thrown away, a count of 0 or less means the lane has gone, and a
  // wait that only timed out goes round again.
  while (!connection.IsServerShuttingDown()) {
    if (connection.WaitReadableOrShutdown(kWaitMs) == WAIT_SOCKET_READABLE && connection.ReceiveNow(buffer, 64) <= 0)
      return;
  }
}

// The results a handler reports back to the test thread.
struct Results {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<int> values;
  bool done = false;

  // The values are stored before the lock is let go with done set, so a test released by Wait can
  // read them without locking.
  void Finish(std::vector<int> v) {
    std::lock_guard<std::mutex> guard(lock);
    values = std::move(v);
    done = true;
    changed.notify_all();
  }
  // Finish may come first: done stays set, and the wait then returns at once. False means the
  // handler did not report within kWaitMs.
  bool Wait() {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, std::chrono::milliseconds(kWaitMs), [this] { return done; });
  }
};

TEST(SocketServer, ConnectionLimitAcceptsOnlyOneToThirtyTwoThousand) {
  CScriptedServer server(AnnounceAndHold);
  // Tries the values at both edges of the range: 0 and 32001 are refused, 1 and 32000 are taken.
  struct Case {
    int limit;
    int result;
  } cases[] = {{0, -1}, {-5, -1}, {32001, -1}, {1, 1}, {32000, 32000}};
  int expectedLimit = 20;  // the initial limit
  for (const Case& c : cases) {
    EXPECT_EQ(server.SetMaxConnections(c.limit), c.result) << c.limit;
    // A refused limit must leave the old one in force, so the getter still gives 20 after the
    // first three cases.
    if (c.result > 0) expectedLimit = c.result;
    EXPECT_EQ(server.GetMaxConnections(), expectedLimit) << c.limit;
  }
}

TEST(SocketServer, StartTwiceFailsAndStopWithoutStartMakesNoConnection) {
  CScriptedServer server(AnnounceAndHold);
  ASSERT_EQ(server.ListenLoopback(), 0);
  ASSERT_GT(server.GetPort(), 0);

  // Not started: Stop returns 0 and makes no wake-up connection (one would wait in the
  // backlog and be served before the lane below).
  EXPECT_EQ(server.Stop(), 0);

  EXPECT_EQ(server.Start(), 0);
  EXPECT_EQ(server.Start(), 1);
  EXPECT_EQ(server.Stop(), 0);  // its wake-up connection is closed by the accept thread
  // A stopped server can be started again on the same listening socket.
  EXPECT_EQ(server.Start(), 0);
  CTestLane lane(server.GetPort());
  EXPECT_EQ(lane.ReadFrame(), "OK\x03");
  // Only the lane may have led to a connection object; a wake-up connection served like a lane
  // would have made this 2.
  EXPECT_EQ(server.created.load(), 1);
}

TEST(SocketServer, ListenOnAPortInUseFailsWithThree) {
  // The first server is never started: holding the port by listening is enough to make the second
  // Listen fail.
  CScriptedServer first(AnnounceAndHold);
  ASSERT_EQ(first.ListenLoopback(), 0);
  CScriptedServer second(AnnounceAndHold);
  EXPECT_EQ(second.Listen(static_cast<uint16_t>(first.GetPort()), 5, false), 3);
  EXPECT_EQ(second.GetPort(), -1);
}

TEST(SocketServer, ListenAgainAfterARestartWhileOldConnectionsLinger) {
  // Kept outside the scope so that the second server can ask for exactly the port the first one
  // had.
  int port = 0;
  {
    CScriptedServer server(AnnounceAndHold);
    ASSERT_EQ(server.ListenLoopback(), 0);
    ASSERT_EQ(server.Start(), 0);
    port = server.GetPort();
    CTestLane lane(port);
    ASSERT_EQ(lane.ReadFrame(), "OK\x03");
  }  // the server closed first: its side of the connection lingers in TIME_WAIT
  CScriptedServer again(AnnounceAndHold);
  EXPECT_EQ(again.Listen(static_cast<uint16_t>(port), 5, false), 0);
}

TEST(SocketServer, OverTheLimitIsServedAsTooManyAndCountsAsLive) {
  CScriptedServer server(AnnounceAndHold);
  ASSERT_EQ(server.SetMaxConnections(2), 2);
  ASSERT_EQ(server.ListenLoopback(), 0);
  ASSERT_EQ(server.Start(), 0);

  CTestLane first(server.GetPort());
  ASSERT_EQ(first.ReadFrame(), "OK\x03");
  CTestLane second(server.GetPort());
  ASSERT_EQ(second.ReadFrame(), "OK\x03");
  // Two of two places are taken, so the third lane gets the TOO frame. Its handler holds it open
  // like the others, which makes the count 3.
  CTestLane third(server.GetPort());
  EXPECT_EQ(third.ReadFrame(), "TOO\x03");
  EXPECT_EQ(server.GetConnectionCount(), 3);

  // Once a lane has gone, the next one is within the limit again.
  first.Close();
  third.Close();
  // Closing a lane only starts the end of its connection, as the handler must notice it and
  // return. Without this wait the fourth lane could still be over the limit; after it, only the
  // second is left and the fourth makes two of two.
  ASSERT_TRUE(server.WaitReleased(2));
  CTestLane fourth(server.GetPort());
  EXPECT_EQ(fourth.ReadFrame(), "OK\x03");
}

TEST(SocketServer, PastTheOverLimitCeilingANewConnectionIsClosedAtOnce) {
  CScriptedServer server(AnnounceAndHold);
  ASSERT_EQ(server.SetMaxConnections(1), 1);
  ASSERT_EQ(server.ListenLoopback(), 0);
  ASSERT_EQ(server.Start(), 0);

  CTestLane within(server.GetPort());
  ASSERT_EQ(within.ReadFrame(), "OK\x03");
  CTestLane over(server.GetPort());
  ASSERT_EQ(over.ReadFrame(), "TOO\x03");
  // With a limit of 1, one lane is served, one is told it is too many, and this one is dropped
  // without a connection object: 2 created, 1 dropped.
  CTestLane beyond(server.GetPort());
  EXPECT_TRUE(beyond.WaitForClose());
  // WaitForClose keeps the bytes it reads, so an empty text here shows that the server sent
  // nothing before closing.
  EXPECT_EQ(beyond.Pending(), "");
  EXPECT_EQ(server.dropped.load(), 1);
  EXPECT_EQ(server.created.load(), 2);
}

TEST(SocketServer, StopUnderAFullListenQueueNeedsNoConnectionAndTellsTheLanesFirst) {
  CScriptedServer server(AnnounceAndHold);
  // Set before Start because it is a plain bool that the accept thread reads.
  server.holdDropped = true;
  ASSERT_EQ(server.SetMaxConnections(1), 1);
  ASSERT_EQ(server.Listen(0, 1, false), 0);
  ASSERT_EQ(server.Start(), 0);
  CTestLane within(server.GetPort());
  ASSERT_EQ(within.ReadFrame(), "OK\x03");
  CTestLane over(server.GetPort());
  ASSERT_EQ(over.ReadFrame(), "TOO\x03");
  CTestLane beyond(server.GetPort());
  ASSERT_EQ(server.dropHeld.Wait(kWaitMs), WAIT_OBJECT_0);  // the accept thread takes nothing more

  // A flood nobody accepts fills the listen queue: a connection to the port would now wait for
  // the kernel's SYN retries.
  std::vector<CSocketHandle> flood;
  // The sockets are non-blocking so that a connect the full queue leaves pending returns at once.
  // The results are ignored for that reason, and the vector keeps the sockets open until the test
  // ends.
  for (int i = 0; i < 8; ++i) {
    flood.emplace_back(CreateTcpSocket());
    ASSERT_TRUE(flood.back().IsValid());
    SetNonBlockingMode(flood.back().Get(), true);
    in_addr loopback{};
    ASSERT_TRUE(ParseIpv4("127.0.0.1", &loopback));
    ConnectSocket(flood.back().Get(), MakeIpv4Address(loopback, static_cast<uint16_t>(server.GetPort())));
  }

  // The accept thread sits in OnConnectionDropped at this point, so the stop event has to release
  // it; dropReleasedByStop records that it did.
  EXPECT_EQ(server.BeginShutdown(), 0);
  EXPECT_TRUE(server.dropReleasedByStop.load());
  EXPECT_TRUE(server.IsShuttingDown());
  // The server object still exists here, so these closes come from handlers that saw the shutdown
  // and returned, not from the destructor.
  EXPECT_TRUE(within.WaitForClose());
  EXPECT_TRUE(over.WaitForClose());
}

TEST(SocketServer, DestroyingTheServerWaitsForEveryConnection) {
  // Declared before the server, so it outlives the connection threads that add to it.
  std::atomic<int> finished{0};
  auto server = std::make_unique<CScriptedServer>([&](CScriptedConnection& c, bool tooMany) {
    AnnounceAndHold(c, tooMany);
    // Counted after AnnounceAndHold returns, so the total shows handlers that ran to their end,
    // not ones that merely started.
    finished.fetch_add(1);
  });
  ASSERT_EQ(server->ListenLoopback(), 0);
  ASSERT_EQ(server->Start(), 0);
  std::vector<std::unique_ptr<CTestLane>> lanes;
  for (int i = 0; i < 5; ++i) {
    lanes.push_back(std::make_unique<CTestLane>(server->GetPort()));
    ASSERT_EQ(lanes.back()->ReadFrame(), "OK\x03");
  }
  server.reset();  // the lanes stay connected: the connections end on the shutting-down flag
  EXPECT_EQ(finished.load(), 5);
  for (auto& lane : lanes) EXPECT_TRUE(lane->WaitForClose());
}

TEST(SocketConnection, IsConnectedProbeNeitherBlocksNorConsumes) {
  enum Peer { kIdle, kSentData, kClosed, kReset };
  struct Case {
    Peer peer;
    int expected;
    const char* why;
  } cases[] = {
      {kIdle, 1, "an idle live lane"},
      {kSentData, 1, "unread data waiting"},
      {kClosed, 0, "the lane closed gracefully"},
      {kReset, 0, "the lane reset the connection"},
  };
  for (const Case& c : cases) {
    // Declared before the server, whose destructor waits for the connections, so the handler's
    // reference stays valid.
    Results results;
    CScriptedServer server([&](CScriptedConnection& connection, bool) {
      connection.Send("GO\x03");
      // Wait for the lane's move: its data, its close, or (idle) a short quiet time.
      connection.WaitReadable(c.peer == kIdle ? 0 : 10, c.peer == kIdle ? 200000 : 0);
      int probe = connection.IsConnected();
      // Read right after the probe to show what it left behind: the mode must be 0, and "abc" must
      // still count as 3 waiting bytes.
      int blocking = GetNonBlockingMode(connection.GetSocket());
      unsigned long waiting = 0;
      BytesAvailable(connection.GetSocket(), &waiting);
      results.Finish({probe, blocking, static_cast<int>(waiting)});
    });
    ASSERT_EQ(server.ListenLoopback(), 0);
    ASSERT_EQ(server.Start(), 0);
    CTestLane lane(server.GetPort());
    // The lane makes its move only after GO, when the connection is known to be served.
    ASSERT_EQ(lane.ReadFrame(), "GO\x03");
    if (c.peer == kSentData) lane.SendText("abc");
    if (c.peer == kClosed) lane.Close();
    if (c.peer == kReset) lane.Reset();
    ASSERT_TRUE(results.Wait()) << c.why;
    EXPECT_EQ(results.values[0], c.expected) << c.why;
    EXPECT_EQ(results.values[1], 0) << c.why << ": left in blocking mode";
    if (c.peer == kSentData) {
      EXPECT_EQ(results.values[2], 3) << c.why << ": nothing consumed";
    }
  }
}

TEST(SocketConnection, ReceiveWithATimeOutReturnsZeroOnAnIdleConnection) {
  Results results;
  CScriptedServer server([&](CScriptedConnection& connection, bool) {
    char buffer[16];
    const auto start = std::chrono::steady_clock::now();
    // The lane sends nothing and stays open, so only the time-out of one second can end this call.
    int received = connection.Receive(buffer, sizeof(buffer), 1);
    const auto waited = std::chrono::steady_clock::now() - start;
    results.Finish({received, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count())});
  });
  ASSERT_EQ(server.ListenLoopback(), 0);
  ASSERT_EQ(server.Start(), 0);
  CTestLane lane(server.GetPort());
  ASSERT_TRUE(results.Wait());
  EXPECT_EQ(results.values[0], 0);
  // The 100 ms of slack allow for a wait that ends slightly early, and with no upper bound a slow
  // machine cannot fail the test.
  EXPECT_GE(results.values[1], 900);  // it did wait for the second
}

TEST(SocketConnection, SendToALaneThatResetFails) {
  Results results;
  CScriptedServer server([&](CScriptedConnection& connection, bool) {
    connection.Send("GO\x03");
    // Puts the reset ahead of the send; otherwise the kernel could accept bytes before it knew
    // that the connection was dead.
    connection.WaitReadable(10, 0);  // the reset arrives
    std::string big(1 << 20, 'x');
    results.Finish({connection.Send(big)});
  });
  ASSERT_EQ(server.ListenLoopback(), 0);
  ASSERT_EQ(server.Start(), 0);
  CTestLane lane(server.GetPort());
  ASSERT_EQ(lane.ReadFrame(), "GO\x03");
  lane.Reset();
  ASSERT_TRUE(results.Wait());
  EXPECT_EQ(results.values[0], SOCKET_ERROR);
}

TEST(SocketServer, WakeAcceptReportsARefusedConnection) {
  CScriptedServer server(AnnounceAndHold);
  // Listening is enough for the first check: the kernel completes a connection into the backlog
  // without an accept.
  ASSERT_EQ(server.ListenLoopback(), 0);
  const int port = server.GetPort();
  EXPECT_EQ(CSocketServer::WakeAccept(static_cast<uint16_t>(port), "127.0.0.1"), 0);
  auto closed = std::make_unique<CScriptedServer>(AnnounceAndHold);
  ASSERT_EQ(closed->ListenLoopback(), 0);
  const int closedPort = closed->GetPort();
  // Gives back a port that was in use a moment ago, so the connect below finds no listener.
  closed.reset();
  EXPECT_EQ(CSocketServer::WakeAccept(static_cast<uint16_t>(closedPort), "127.0.0.1"), 2);
}

}  // namespace
