// The Datawire simulator over real TLS connections on 127.0.0.1: the three exchanges answered as
// a VXN client reads them, the host emulator behind the transactions, the certificates, and every
// fault a test can ask for.
#include "tools/dwsim/DatawireSim.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/TempFolder.h"
#include "tests/tools/dwsim/VxnTestClient.h"

namespace {

using dwsim::CDatawireSim;
using dwsim::CFault;
using dwsim::EFault;
using dwsim::EKind;
using vxntest::Between;
using vxntest::CResponse;
using vxntest::CVxnTestClient;
using vxntest::ReplyField;

// This is the number SaleMessage() carries in its field 70, so balances read under it show what
// those sales did.
const std::string kCard = "6006491234567890";

// GoogleTest builds a new fixture for each test, so recorded requests, queued faults and card
// balances start afresh. Two hosts run, numbered 0 and 1, which lets a test disturb one and use
// the other as a control.
class DatawireSimTest : public ::testing::Test {
protected:
  void SetUp() override {
    // A fatal failure here makes GoogleTest skip the test body, so no test runs against a
    // simulator that failed to start.
    ASSERT_TRUE(sim.Start(2, &error)) << error;
    caFile = folder.File("ca.pem");
    ASSERT_TRUE(sim.WriteCaFile(caFile, &error)) << error;
  }

  // One exchange on a fresh connection to the virtual host.
  CResponse Exchange(int host, const std::string& request, int timeoutMs = 10000, bool untilClose = false) {
    // The client lives for this one call. Tests that must act between sending and receiving build
    // their own client instead.
    CVxnTestClient client(caFile);
    // EXPECT is used because the ASSERT macros need a function returning void. After a failed
    // connect the code runs on and returns whatever Receive gives.
    EXPECT_TRUE(client.Connect(sim.Port(host)));
    EXPECT_TRUE(client.Send(request));
    return client.Receive(timeoutMs, untilClose);
  }

  // The time goes into field 12 of the message, so a test that sends several sales can make each
  // one different.
  CResponse Sale(int host = 1, const std::string& time = "101500") {
    return Exchange(host, vxntest::TransactionRequest(sim.HostName(host), vxntest::SaleMessage(time)));
  }

  static std::string Payload(const CResponse& response) { return response.HostReply(); }

  // Members are destroyed in reverse order, so the folder outlives the simulator declared after
  // it.
  testsupport::CTempFolder folder;
  CDatawireSim sim;
  std::string caFile;
  std::string error;
};

TEST_F(DatawireSimTest, TransactionReachesTheHostAndItsReplyComesBackEscaped) {
  CResponse response = Sale();
  ASSERT_TRUE(response.complete) << response.plain;
  // Searching backwards from position 0 can match only at the start, so this is a "starts with"
  // test. The same form is used for the other status lines below.
  EXPECT_EQ(response.plain.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  // The client calls a response complete when at least the announced bytes have come, so equality
  // has to be checked here to catch a body that is too long.
  EXPECT_EQ(Between(response.plain, "Content-Length: ", "\r\n"), std::to_string(response.Body().size()));
  EXPECT_EQ(Between(response.Body(), "<Status StatusCode=\"", "\""), "OK");
  EXPECT_EQ(Between(response.Body(), "<ReturnCode>", "</ReturnCode>"), "000");
  EXPECT_EQ(Between(response.Body(), "<ClientRef>", "</ClientRef>"), "0000123V410000");
  std::string reply = Payload(response);
  EXPECT_EQ(reply.rfind("SV.99022879997\x1c", 0), 0u);
  EXPECT_EQ(ReplyField(reply, "39"), "00");
  // The sale is for 1500 and the card starts at 10000, which leaves 8500. The reply and the
  // emulator's own balance must agree on it.
  EXPECT_EQ(ReplyField(reply, "76"), "8500");
  EXPECT_EQ(sim.Host().Balance(kCard), 8500);

  auto requests = sim.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].host, 1);
  EXPECT_EQ(requests[0].request.kind, EKind::Transaction);
  EXPECT_EQ(requests[0].request.hostHeader, sim.HostName(1));
  EXPECT_EQ(requests[0].request.hostMessage, vxntest::SaleMessage());
  // The client encrypts the whole request in a single call, so the simulator must count one TLS
  // record.
  EXPECT_EQ(requests[0].tlsRecords, 1);
  EXPECT_EQ(requests[0].hostReply, reply);
  EXPECT_GE(requests[0].answerMicros, 0);
  EXPECT_TRUE(sim.Problems().empty());
  // One exchange must reach the emulator once. A second delivery of the same message would show up
  // here.
  EXPECT_EQ(sim.Host().MessageCount(), 1u);
}

TEST_F(DatawireSimTest, CertificateNamesTheLoopbackAddressAndLocalhost) {
  for (int host = 0; host < sim.HostCount(); ++host) {
    CVxnTestClient client(caFile);
    ASSERT_TRUE(client.Connect(sim.Port(host)));
    EXPECT_EQ(client.VerifyServer("127.0.0.1"), 0);
    EXPECT_EQ(client.VerifyServer("localhost"), 0);
    // A name outside the certificate must fail. Without this check, the two zeros above could also
    // come from a verdict that ignores the name.
    EXPECT_EQ(client.VerifyServer("example.com"), platform::CERT_E_CN_NO_MATCH);
  }
  EXPECT_NE(sim.Port(0), sim.Port(1));
}

TEST_F(DatawireSimTest, HostCanPresentAFaultyCertificate) {
  struct Case {
    dwsim::ECertificate certificate;
    int32_t error;  // the policy's verdict for 127.0.0.1
  };
  const std::vector<Case> cases = {
      {dwsim::ECertificate::Untrusted, platform::CERT_E_UNTRUSTEDROOT},
      {dwsim::ECertificate::WrongName, platform::CERT_E_CN_NO_MATCH},
      {dwsim::ECertificate::Expired, platform::CERT_E_EXPIRED},
      {dwsim::ECertificate::Good, 0},
  };
  // Each case replaces the certificate while the host is running and then opens a new connection
  // to see it. The last case puts the good one back, which shows that the change can be undone.
  for (const Case& c : cases) {
    ASSERT_TRUE(sim.SetCertificate(0, c.certificate));
    CVxnTestClient client(caFile);
    // The handshake succeeds even with a faulty certificate, because this client judges it only in
    // VerifyServer().
    ASSERT_TRUE(client.Connect(sim.Port(0)));
    EXPECT_EQ(client.VerifyServer("127.0.0.1"), c.error) << static_cast<int>(c.certificate);
    CVxnTestClient other(caFile);
    ASSERT_TRUE(other.Connect(sim.Port(1)));
    EXPECT_EQ(other.VerifyServer("127.0.0.1"), 0) << "host 1 keeps its certificate";
  }
}

TEST_F(DatawireSimTest, DiscoveryListsTheHostsAndPingGivesTheirTime) {
  CResponse discovery = Exchange(0, vxntest::DiscoveryRequest(sim.HostName(0)));
  ASSERT_TRUE(discovery.complete);
  std::string body = discovery.Body();
  EXPECT_EQ(Between(body, "<Status StatusCode=\"", "\""), "OK");
  size_t first = body.find("<URL>" + sim.DiscoveryUrl(0) + "</URL>");
  size_t second = body.find("<URL>" + sim.DiscoveryUrl(1) + "</URL>");
  // Both positions are checked before they are compared, since npos is the largest size_t and a
  // missing second URL would still pass as "greater than first".
  EXPECT_NE(first, std::string::npos);
  EXPECT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_EQ(sim.DiscoveryUrl(1), "https://127.0.0.1:" + std::to_string(sim.Port(1)) + "/sd/104");

  // The list replaces the hosts' own URLs and goes out as given, so a test can offer a dead port,
  // text that is no URL, or an empty element.
  sim.SetDiscoveryUrls({"https://127.0.0.1:1/sd/104", "bad url/x", ""});
  body = Exchange(0, vxntest::DiscoveryRequest(sim.HostName(0))).Body();
  EXPECT_NE(body.find("<URL>https://127.0.0.1:1/sd/104</URL>"), std::string::npos);
  EXPECT_NE(body.find("<URL>bad url/x</URL>"), std::string::npos);
  EXPECT_NE(body.find("<URL></URL>"), std::string::npos);
  // An empty list gives no URL element at all, unlike the list above, whose empty string gave an
  // empty element.
  sim.SetDiscoveryUrls({});
  EXPECT_EQ(Exchange(0, vxntest::DiscoveryRequest(sim.HostName(0))).Body().find("<URL>"), std::string::npos);

  sim.SetPingTime(1, 42);
  CResponse ping = Exchange(1, vxntest::PingRequest(sim.HostName(1)));
  EXPECT_EQ(Between(ping.Body(), "<TransactionTimeMs>", "</TransactionTimeMs>"), "42");
  EXPECT_EQ(Between(ping.Body(), "<ClientRef>", "</ClientRef>"), "1000000V410000");
  // Three discovery exchanges were made above: the default list, the replaced list and the empty
  // list.
  EXPECT_EQ(sim.RequestCount(EKind::Discovery), 3u);
  EXPECT_EQ(sim.RequestCount(EKind::Ping), 1u);
  EXPECT_TRUE(sim.Problems().empty());
}

TEST_F(DatawireSimTest, ReplyContentFaults) {
  struct Case {
    const char* why;
    EKind kind;
    CFault fault;
    std::string expect;    // must be in the response
    std::string notThere;  // must not be in the response
    bool applied;          // the host emulator processed the transaction
  };
  // By default the transaction is processed before the fault spoils the reply. With reachHost
  // false the emulator does not see it.
  auto fault = [](EFault type, int code = 0, std::string text = "", bool reachHost = true) {
    CFault f;
    f.type = type;
    f.code = code;
    f.text = std::move(text);
    f.reachHost = reachHost;
    return f;
  };
  // "(none)" in the notThere column stands for "nothing to exclude", as the text does not occur in
  // a response. EmptyPayload depends on the exchange: an empty Payload for a transaction, a time
  // of 0 for a ping, no URL for discovery.
  const std::vector<Case> cases = {
      {"status Retry", EKind::Transaction, fault(EFault::DwStatus, 0, "Retry"), "StatusCode=\"Retry\"", "<Payload>",
       true},
      {"unknown status", EKind::Transaction, fault(EFault::DwStatus, 0, "Bogus"), "StatusCode=\"Bogus\"", "<Payload>",
       true},
      {"no Status element", EKind::Transaction, fault(EFault::NoStatus), "<ReturnCode>", "<Status", true},
      {"return code 8", EKind::Transaction, fault(EFault::ReturnCode, 8), "<ReturnCode>8</ReturnCode>", "<Payload>",
       true},
      {"empty payload", EKind::Transaction, fault(EFault::EmptyPayload), "<Payload></Payload>", "(none)", true},
      {"no payload", EKind::Transaction, fault(EFault::NoPayload), "<ReturnCode>000", "<Payload>", true},
      {"HTTP 500", EKind::Transaction, fault(EFault::HttpStatus, 500), "HTTP/1.1 500 ", "<Payload>", true},
      {"HTTP 500 before the host", EKind::Transaction, fault(EFault::HttpStatus, 500, "", false), "HTTP/1.1 500 ",
       "<Payload>", false},
      {"not HTTP", EKind::Transaction, fault(EFault::NotHttp), "ICY 200 OK", "HTTP/", true},
      {"failed ping", EKind::Ping, fault(EFault::DwStatus, 0, "Failed"), "StatusCode=\"Failed\"", "(none)", false},
      {"ping time 0", EKind::Ping, fault(EFault::EmptyPayload), "<TransactionTimeMs>0</TransactionTimeMs>", "(none)",
       false},
      {"discovery without URL", EKind::Discovery, fault(EFault::EmptyPayload), "<ServiceDiscoveryResponse>", "<URL>",
       false},
      {"discovery return code", EKind::Discovery, fault(EFault::ReturnCode, 50008), "<ReturnCode>50008<", "<URL>",
       false},
  };
  for (const Case& c : cases) {
    // The balance is put back for each case, so 8500 or 10000 afterwards tells whether this very
    // sale was applied.
    sim.Host().SetBalance(kCard, 10000);
    sim.QueueFault(c.kind, c.fault, 1);
    std::string request = c.kind == EKind::Transaction
                              ? vxntest::TransactionRequest(sim.HostName(1), vxntest::SaleMessage())
                          : c.kind == EKind::Ping ? vxntest::PingRequest(sim.HostName(1))
                                                  : vxntest::DiscoveryRequest(sim.HostName(1));
    CResponse response = Exchange(1, request);
    // Even the reply that is not HTTP counts as complete, because the client looks for the
    // Content-Length header and the blank line and ignores the status line.
    EXPECT_TRUE(response.complete) << c.why;
    EXPECT_NE(response.plain.find(c.expect), std::string::npos) << c.why << "\n" << response.plain;
    EXPECT_EQ(response.plain.find(c.notThere), std::string::npos) << c.why << "\n" << response.plain;
    // The two HTTP 500 cases look alike to the client and differ only here: 8500 when the sale was
    // applied before the error, 10000 when the host was not reached.
    EXPECT_EQ(sim.Host().Balance(kCard), c.applied ? 8500 : 10000) << c.why;
  }
  // Queued faults are spent: the next transaction is answered normally.
  EXPECT_EQ(ReplyField(Payload(Sale()), "39"), "00");
}

TEST_F(DatawireSimTest, DeliveryFaults) {
  struct Case {
    const char* why;
    EFault type;
    bool complete, closeNotify, tcpClosed, broken, contentLength;
    // With -1 the fault type alone decides about closing, so a normal reply leaves the connection
    // open. With 50 the same reply is followed by a close_notify.
    int closeDelayMs = -1;
  };
  // No case expects both closeNotify and tcpClosed, because Receive() returns at whichever it
  // meets first. For the cut record, decryption keeps waiting for more bytes, then the connection
  // ends with input left over. That sets tcpClosed and broken, and no header was ever decrypted.
  const std::vector<Case> cases = {
      {"normal reply stays open", EFault::None, true, false, false, false, true},
      {"close without close_notify", EFault::CloseNoNotify, true, false, true, false, true},
      {"cut inside the record", EFault::CutMidRecord, false, false, true, true, false},
      {"no Content-Length, closed at once", EFault::NoContentLength, false, true, false, false, false},
      {"body longer than announced", EFault::LongerBody, true, false, false, false, true},
      {"body longer than announced, closed later", EFault::LongerBody, true, true, false, false, true, 50},
      {"normal reply, closed later", EFault::None, true, true, false, false, true, 50},
  };
  for (const Case& c : cases) {
    CFault fault;
    fault.type = c.type;
    fault.closeDelayMs = c.closeDelayMs;
    sim.QueueFault(EKind::Transaction, fault);
    sim.Host().SetBalance(kCard, 10000);
    // Read until the server closes, or briefly when it keeps the connection open.
    bool closes = c.tcpClosed || c.closeNotify;
    // Without untilClose, Receive() would return as soon as the announced length had come and miss
    // the ending that the case is about.
    CResponse response =
        Exchange(1, vxntest::TransactionRequest(sim.HostName(1), vxntest::SaleMessage()), 10000, closes);
    EXPECT_EQ(response.complete, c.complete) << c.why;
    EXPECT_EQ(response.closeNotify, c.closeNotify) << c.why;
    EXPECT_EQ(response.tcpClosed, c.tcpClosed) << c.why;
    EXPECT_EQ(response.broken, c.broken) << c.why;
    EXPECT_EQ(response.HasHeader("Content-Length"), c.contentLength) << c.why;
    // A cut record yields no plain text, so there is no host reply to look into.
    if (!c.broken) {
      EXPECT_EQ(ReplyField(Payload(response), "39"), "00") << c.why;
    }
    if (c.type == EFault::LongerBody) {
      // Body() is everything after the blank line, so the surplus counts: an announced length of
      // 300 would go with 310 bytes received.
      EXPECT_EQ(std::stoul(Between(response.plain, "Content-Length: ", "\r\n")) + 10, response.Body().size());
    }
  }
}

TEST_F(DatawireSimTest, CloseInALaterSend) {
  CFault fault;
  fault.type = EFault::CloseLater;
  fault.closeDelayMs = 300;
  sim.QueueFault(EKind::Transaction, fault);
  CResponse response = Exchange(1, vxntest::TransactionRequest(sim.HostName(1), vxntest::SaleMessage()), 10000, true);
  EXPECT_TRUE(response.closeNotify);
  EXPECT_FALSE(response.HasHeader("Content-Length"));
  // The first receive brings the reply. The close_notify follows 300 ms later in another receive,
  // which raises the counter to 1.
  EXPECT_GE(response.readsAfterData, 1) << "the close came in a receive of its own";
  EXPECT_EQ(ReplyField(Payload(response), "39"), "00");
}

TEST_F(DatawireSimTest, HeldReplyGoesOutOnRelease) {
  CFault hold;
  hold.hold = true;
  sim.QueueFault(EKind::Transaction, hold, 1);
  // Exchange() would block in Receive() while the reply is held, so the steps are done one by one
  // to leave room for the checks and Release().
  CVxnTestClient client(caFile);
  ASSERT_TRUE(client.Connect(sim.Port(1)));
  ASSERT_TRUE(client.Send(vxntest::TransactionRequest(sim.HostName(1), vxntest::SaleMessage())));
  // The simulator works concurrently with the test, so the balance and the outcome may be read
  // only after this wait.
  ASSERT_TRUE(sim.WaitForHeld(1, 10000));
  EXPECT_EQ(sim.Host().Balance(kCard), 8500) << "the host got it before the reply was held";
  EXPECT_EQ(sim.Requests()[0].outcome, "held");
  sim.Release();
  CResponse response = client.Receive(10000);
  EXPECT_TRUE(response.complete);
  EXPECT_EQ(ReplyField(Payload(response), "39"), "00");
  EXPECT_EQ(sim.HeldCount(), 0u);
}

TEST_F(DatawireSimTest, DelayedAndSilentReplies) {
  CFault delay;
  delay.delayMs = 300;
  sim.QueueFault(EKind::Ping, delay);
  // The clock starts before the connection is made, so connect and handshake time can only
  // lengthen the result. That is harmless for a lower bound.
  uint32_t start = platform::GetTickCount();
  CResponse ping = Exchange(0, vxntest::PingRequest(sim.HostName(0)));
  EXPECT_TRUE(ping.complete);
  EXPECT_GE(platform::TickElapsed(start, platform::GetTickCount()), 300u);

  CFault silence;
  silence.type = EFault::Silence;
  sim.QueueFault(EKind::Transaction, silence);
  {
    CVxnTestClient client(caFile);
    ASSERT_TRUE(client.Connect(sim.Port(1)));
    ASSERT_TRUE(client.Send(vxntest::TransactionRequest(sim.HostName(1), vxntest::SaleMessage())));
    // Waiting until the request is recorded makes the 300 ms below measure the simulator's silence
    // and not a request still on its way.
    ASSERT_TRUE(sim.WaitForRequests(EKind::Transaction, 1, 10000));
    CResponse nothing = client.Receive(300);
    EXPECT_TRUE(nothing.plain.empty());
    // Silence differs from a close: the connection must still be open when the time runs out.
    EXPECT_FALSE(nothing.tcpClosed);
  }
  EXPECT_EQ(sim.Host().Balance(kCard), 8500) << "the host got the silent transaction";
}

TEST_F(DatawireSimTest, RefusingHostRefusesUntilSwitchedBack) {
  // The port is kept because the host must come back on the same one, as a client holding its
  // address would expect.
  uint16_t port = sim.Port(0);
  ASSERT_TRUE(sim.SetRefusing(0, true));
  CVxnTestClient refused(caFile);
  // Only the TCP connect is tried, since a refusal happens before any TLS.
  EXPECT_FALSE(refused.ConnectTcp(port));
  EXPECT_TRUE(Sale(1).complete) << "the other host still serves";
  ASSERT_TRUE(sim.SetRefusing(0, false));
  EXPECT_EQ(sim.Port(0), port);
  EXPECT_TRUE(Sale(0, "101501").complete);
}

TEST_F(DatawireSimTest, FaultsForOneHostAndQueuedBeforeStanding) {
  CFault http;
  http.type = EFault::HttpStatus;
  http.code = 503;
  sim.SetFault(EKind::Transaction, http, 0);
  CFault retry;
  retry.type = EFault::DwStatus;
  retry.text = "Retry";
  // The queued fault is set after the standing one and is used first. The first sale gets Retry,
  // the second falls back to 503, and the standing fault stays until ClearFaults().
  sim.QueueFault(EKind::Transaction, retry, 0);
  EXPECT_NE(Sale(0, "101501").plain.find("Retry"), std::string::npos);
  EXPECT_EQ(Sale(0, "101502").plain.rfind("HTTP/1.1 503", 0), 0u);
  EXPECT_EQ(ReplyField(Payload(Sale(1, "101503")), "39"), "00") << "host 1 has no fault";
  sim.ClearFaults();
  EXPECT_EQ(ReplyField(Payload(Sale(0, "101504")), "39"), "00");
}

TEST_F(DatawireSimTest, MalformedRequestIsRecordedWithItsProblems) {
  std::string request = vxntest::TransactionRequest(sim.HostName(1), vxntest::SaleMessage());
  // The 13 characters are the header line with its CR LF. Content-Length stays right because it
  // counts only the body.
  request.replace(request.find("Accept: */*\r\n"), 13, "Accept: */*\n");
  Exchange(1, request);
  std::vector<std::string> problems = sim.Problems();
  // This must be fatal, as the next line reads the first element.
  ASSERT_FALSE(problems.empty());
  EXPECT_NE(problems[0].find("CR LF"), std::string::npos) << problems[0];

  CResponse unknown = Exchange(1, "GET /other HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(unknown.plain.rfind("HTTP/1.1 404", 0), 0u);
}

TEST_F(DatawireSimTest, StopEndsHeldAndSilentConnections) {
  CFault hold;
  hold.hold = true;
  sim.QueueFault(EKind::Transaction, hold);
  CVxnTestClient client(caFile);
  ASSERT_TRUE(client.Connect(sim.Port(1)));
  ASSERT_TRUE(client.Send(vxntest::TransactionRequest(sim.HostName(1), vxntest::SaleMessage())));
  // Stop() has to meet a reply that is already held, otherwise the recorded outcome could be a
  // different one.
  ASSERT_TRUE(sim.WaitForHeld(1, 10000));
  sim.Stop();
  EXPECT_EQ(sim.Requests()[0].outcome, "held, stopped");
  CResponse after = client.Receive(5000);
  // Receive() sets tcpClosed only when no close_notify came first, so this shows a bare end of the
  // connection with no reply sent.
  EXPECT_TRUE(after.tcpClosed);
  EXPECT_TRUE(after.plain.empty());
}

}  // namespace
