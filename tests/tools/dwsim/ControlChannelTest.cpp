// The control channel: each command changes the scenario or reports the record as documented, over
// the line protocol on 127.0.0.1, and the datawire-sim program is driven by it end to end.
#include "tools/dwsim/ControlChannel.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/TempFolder.h"
#include "tests/tools/dwsim/VxnTestClient.h"

namespace {

using dwsim::CControlChannel;
using dwsim::CDatawireSim;

const std::string kCard = "6006491234567890";

// The tests mostly read field "39", the two-digit answer code: "decline 5" gives "05" and an
// approved sale "00".
std::string PayloadField(const vxntest::CResponse& response, const std::string& code) {
  return vxntest::ReplyField(response.HostReply(), code);
}

// Gives each test a fresh simulator with two hosts, 0 and 1, and a control channel working on it.
// The tests mostly call Execute directly, which needs no Start; the channel refers to sim and is
// therefore declared after it, so that it is destroyed first.
class ControlChannelTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(sim.Start(2));
    caFile = folder.File("ca.pem");
    ASSERT_TRUE(sim.WriteCaFile(caFile));
  }
  // Makes one sale over a new connection and returns the raw response, so that faulty answers can
  // be examined too. The checks are EXPECT because gtest's ASSERT macros cannot be used in a
  // function that returns a value.
  vxntest::CResponse Sale(const std::string& time = "101500", int host = 1) {
    vxntest::CVxnTestClient client(caFile);
    EXPECT_TRUE(client.Connect(sim.Port(host)));
    EXPECT_TRUE(client.Send(vxntest::TransactionRequest(sim.HostName(host), vxntest::SaleMessage(time))));
    return client.Receive(10000);
  }

  testsupport::CTempFolder folder;
  CDatawireSim sim;
  CControlChannel control{sim, nullptr};
  std::string caFile;
};

// The steps build on each other: balances and record counts further down depend on the sales made
// before them.
TEST_F(ControlChannelTest, CommandsSetTheScenarioAndReadTheRecord) {
  EXPECT_EQ(control.Execute("decline 5"), "OK\n");
  EXPECT_EQ(PayloadField(Sale("101500"), "39"), "05");
  EXPECT_EQ(control.Execute("approve"), "OK\n");
  // The second number limits the decline to one sale, so the next one is approved again.
  EXPECT_EQ(control.Execute("decline 51 1"), "OK\n");
  EXPECT_EQ(PayloadField(Sale("101501"), "39"), "51");
  EXPECT_EQ(PayloadField(Sale("101502"), "39"), "00");
  // Of the three sales so far only the last was approved, and it took 1500 from the starting
  // 10000.
  EXPECT_EQ(control.Execute("balance " + kCard), "OK 8500\n");
  EXPECT_EQ(control.Execute("setbalance " + kCard + " 300"), "OK\n");
  // 300 does not cover the 1500 of a sale, so it is refused with 01 although no decline is set.
  EXPECT_EQ(PayloadField(Sale("101503"), "39"), "01");
  EXPECT_EQ(control.Execute("startbalance 777"), "OK\n");
  // This card has not been used yet, so it shows the new starting balance.
  EXPECT_EQ(control.Execute("balance 6006490000000001"), "OK 777\n");

  // Sale goes to host 1 by default, so this fault applies to it; "once" uses it up.
  EXPECT_EQ(control.Execute("fault transaction http 500 once host=1"), "OK\n");
  EXPECT_EQ(Sale("101504").plain.rfind("HTTP/1.1 500", 0), 0u);
  EXPECT_EQ(control.Execute("fault transaction status Timeout"), "OK\n");
  EXPECT_NE(Sale("101505").plain.find("StatusCode=\"Timeout\""), std::string::npos);
  // The Timeout fault was set without "once" and would otherwise stay in force.
  EXPECT_EQ(control.Execute("clear"), "OK\n");
  EXPECT_EQ(control.Execute("fault all return 8 once"), "OK\n");
  EXPECT_NE(Sale("101506").plain.find("<ReturnCode>8</ReturnCode>"), std::string::npos);

  std::string messages = control.Execute("messages");
  // Seven sales were sent, 101500 to 101506, and the three that met a fault are listed as well.
  // The first entry carries the 05 of the first decline.
  EXPECT_EQ(messages.rfind("OK 7\n1 0200 05 SV.99022879997<FS>400200<FS>", 0), 0u) << messages;
  std::string requests = control.Execute("requests");
  EXPECT_EQ(requests.rfind("OK 7\n1 host=1 kind=transaction fault=none problems=0 outcome=", 0), 0u) << requests;
  EXPECT_NE(requests.find("fault=http"), std::string::npos);
  EXPECT_EQ(control.Execute("problems"), "OK 0\n");
  EXPECT_EQ(control.Execute("hosts"), "OK 2\n0 " + sim.HostName(0) + "\n1 " + sim.HostName(1) + "\n");
  // Seven messages are already recorded, so this wait is met; an eighth never comes, so the next
  // one runs into its timeout.
  EXPECT_EQ(control.Execute("wait messages 7 1000"), "OK\n");
  EXPECT_EQ(control.Execute("wait messages 8 10"), "ERR timeout\n");
  EXPECT_EQ(control.Execute("forget"), "OK\n");
  EXPECT_EQ(control.Execute("messages"), "OK 0\n");
}

TEST_F(ControlChannelTest, HoldRefuseUrlsAndPingTime) {
  EXPECT_EQ(control.Execute("fault transaction hold once"), "OK\n");
  // Sale would block in Receive while the answer is held, so this test sends and receives in
  // separate steps.
  vxntest::CVxnTestClient client(caFile);
  ASSERT_TRUE(client.Connect(sim.Port(1)));
  ASSERT_TRUE(client.Send(vxntest::TransactionRequest(sim.HostName(1), vxntest::SaleMessage())));
  // The request reaches the simulator on its own time. Without this wait, "held" and "release"
  // could run before it arrived and report 0.
  EXPECT_EQ(control.Execute("wait held 1 10000"), "OK\n");
  EXPECT_EQ(control.Execute("held"), "OK 1\n");
  EXPECT_EQ(control.Execute("release"), "OK 1\n");
  EXPECT_EQ(PayloadField(client.Receive(10000), "39"), "00");

  EXPECT_EQ(control.Execute("refuse 0 on"), "OK\n");
  vxntest::CVxnTestClient refused(caFile);
  EXPECT_FALSE(refused.ConnectTcp(sim.Port(0)));
  EXPECT_EQ(control.Execute("refuse 0 off"), "OK\n");
  EXPECT_EQ(control.Execute("cert 0 wrongname"), "OK\n");
  vxntest::CVxnTestClient named(caFile);
  // The connection itself succeeds with the wrong certificate; the mismatch shows when
  // VerifyServer checks the name.
  ASSERT_TRUE(named.Connect(sim.Port(0)));
  EXPECT_EQ(named.VerifyServer("127.0.0.1"), platform::CERT_E_CN_NO_MATCH);
  EXPECT_EQ(control.Execute("cert 0 good"), "OK\n");

  EXPECT_EQ(control.Execute("urls https://a.example/sd/104 b:9"), "OK\n");
  // Sets the time for host 1, which is why the ping below goes there while discovery asks host 0.
  EXPECT_EQ(control.Execute("pingtime 1 77"), "OK\n");
  vxntest::CVxnTestClient discovery(caFile);
  ASSERT_TRUE(discovery.Connect(sim.Port(0)));
  ASSERT_TRUE(discovery.Send(vxntest::DiscoveryRequest(sim.HostName(0))));
  std::string body = discovery.Receive(10000).Body();
  EXPECT_NE(body.find("<URL>https://a.example/sd/104</URL>"), std::string::npos);
  EXPECT_NE(body.find("<URL>b:9</URL>"), std::string::npos);
  vxntest::CVxnTestClient ping(caFile);
  ASSERT_TRUE(ping.Connect(sim.Port(1)));
  ASSERT_TRUE(ping.Send(vxntest::PingRequest(sim.HostName(1))));
  EXPECT_NE(ping.Receive(10000).Body().find("<TransactionTimeMs>77<"), std::string::npos);
}

TEST_F(ControlChannelTest, BadCommandsAreRefusedWithAReason) {
  // Covers missing arguments, words that are not numbers, a zero count, unknown names, and host
  // numbers 5, 7 and 9 where only 0 and 1 exist.
  const std::vector<std::string> bad = {"",
                                        "frobnicate",
                                        "decline",
                                        "decline x",
                                        "decline 5 0",
                                        "fault transaction",
                                        "fault nothing silence",
                                        "fault transaction explode",
                                        "fault transaction http",
                                        "fault transaction status",
                                        "fault transaction silence host=9",
                                        "fault transaction silence loudly",
                                        "refuse 7 on",
                                        "refuse 0 maybe",
                                        "pingtime 5 10",
                                        "cert 0 bogus",
                                        "cert 9 good",
                                        "setbalance " + kCard + " lots",
                                        "wait forever 1 10"};
  for (const std::string& command : bad) {
    std::string answer = control.Execute(command);
    // The space after ERR is part of the check, as a reason has to follow it.
    EXPECT_EQ(answer.rfind("ERR ", 0), 0u) << command << " -> " << answer;
  }
}

TEST_F(ControlChannelTest, LineProtocolOverLoopback) {
  // With port 0 the number actually in use comes from control.Port().
  ASSERT_TRUE(control.Start(0));
  platform::CSocketHandle socket(platform::CreateTcpSocket());
  in_addr loopback{};
  platform::ParseIpv4("127.0.0.1", &loopback);
  ASSERT_EQ(platform::ConnectSocket(socket.Get(), platform::MakeIpv4Address(loopback, control.Port())), 0);
  // Three commands go out in one send, the first ended by CR LF and the others by LF, so the
  // channel has to split the lines itself and accept both endings.
  std::string commands = "decline 7\r\nbalance " + kCard + "\nhosts\n";
  ASSERT_EQ(platform::SendBytes(socket.Get(), commands.data(), static_cast<int>(commands.size())),
            static_cast<int>(commands.size()));
  std::string expected = "OK\nOK 10000\nOK 2\n0 " + sim.HostName(0) + "\n1 " + sim.HostName(1) + "\n";
  std::string received;
  // TCP may deliver the answers in pieces, so reading goes on until the expected length is
  // reached; a timeout or a closed connection fails the test.
  while (received.size() < expected.size()) {
    ASSERT_EQ(platform::WaitReadableOrEvent(socket.Get(), nullptr, 10000), platform::WAIT_SOCKET_READABLE);
    char buffer[1024];
    int n = platform::RecvBytes(socket.Get(), buffer, sizeof(buffer));
    ASSERT_GT(n, 0);
    received.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_EQ(received, expected);
  // The decline sent over the socket acts on the same simulator that the sale reaches.
  EXPECT_EQ(PayloadField(Sale(), "39"), "07");
}

#ifdef DATAWIRE_SIM_PROGRAM
// Reads a line from the program's output.
std::string ReadLine(FILE* out) {
  // The newline is kept, so an empty line differs from the empty string that marks the end of the
  // output.
  char line[512];
  return fgets(line, sizeof(line), out) ? std::string(line) : std::string();
}

TEST(DatawireSimProgram, StartsFromTheCommandLineAndQuitsOnTheControlChannel) {
  testsupport::CTempFolder folder;
  // popen runs the command through a shell, so the fault, which contains spaces, is quoted to stay
  // one argument.
  std::string command = std::string(DATAWIRE_SIM_PROGRAM) + " --hosts 3 --ca-file " + folder.File("ca.pem") +
                        " --ports-file " + folder.File("ports.txt") +
                        " --start-balance 5000 --ping-ms 30,20,10 --decline 4 --fault 'ping delay 1 host=2'";
  FILE* out = popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::vector<std::string> lines;
  // Waiting for "ready" makes sure the listing is complete; the loop also ends if the program
  // exits early, and the count below then fails.
  for (std::string line = ReadLine(out); !line.empty() && line != "ready\n"; line = ReadLine(out))
    lines.push_back(line);
  // Three host lines, the control line and the ca-file line.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].rfind("host 0 127.0.0.1:", 0), 0u);
  EXPECT_EQ(lines[3].rfind("control 127.0.0.1:", 0), 0u);
  EXPECT_EQ(lines[4], "ca-file " + folder.File("ca.pem") + "\n");
  std::string listing;
  for (const std::string& line : lines) listing += line;
  EXPECT_EQ(folder.Read("ports.txt"), listing);

  uint16_t hostPort = static_cast<uint16_t>(std::stoi(lines[1].substr(lines[1].rfind(':') + 1)));
  uint16_t controlPort = static_cast<uint16_t>(std::stoi(lines[3].substr(lines[3].rfind(':') + 1)));
  vxntest::CVxnTestClient client(folder.File("ca.pem"));
  ASSERT_TRUE(client.Connect(hostPort));
  EXPECT_EQ(client.VerifyServer("127.0.0.1"), 0);
  ASSERT_TRUE(
      client.Send(vxntest::TransactionRequest("127.0.0.1:" + std::to_string(hostPort), vxntest::SaleMessage())));
  EXPECT_EQ(PayloadField(client.Receive(10000), "39"), "04");

  platform::CSocketHandle socket(platform::CreateTcpSocket());
  in_addr loopback{};
  platform::ParseIpv4("127.0.0.1", &loopback);
  ASSERT_EQ(platform::ConnectSocket(socket.Get(), platform::MakeIpv4Address(loopback, controlPort)), 0);
  // The declined sale took nothing, so the card still has the 5000 given by --start-balance. The
  // quit must be sent before pclose, which waits for the program to end.
  std::string commands = "balance " + kCard + "\nquit\n";
  platform::SendBytes(socket.Get(), commands.data(), static_cast<int>(commands.size()));
  std::string received;
  // Reads until the program closes the connection, so anything sent after "OK bye" would also show
  // up in the comparison.
  for (;;) {
    if (platform::WaitReadableOrEvent(socket.Get(), nullptr, 10000) != platform::WAIT_SOCKET_READABLE) break;
    char buffer[256];
    int n = platform::RecvBytes(socket.Get(), buffer, sizeof(buffer));
    if (n <= 0) break;
    received.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_EQ(received, "OK 5000\nOK bye\n");
  // pclose returns the program's wait status; 0 means it exited normally with code 0.
  EXPECT_EQ(pclose(out), 0);
}
#endif

}  // namespace
