// The lane session's rules over real loopback sockets, with the services it uses replaced by
// FakeLinks: greeting and login results, over-limit and shut-down refusals, message framing,
// acknowledgements, reply delivery and the reversal of undeliverable replies.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>

#include "core/Logger.h"
#include "core/TextHelpers.h"
#include "platform/Event.h"
#include "platform/Files.h"
#include "posserver/PosClientSession.h"
#include "posserver/PosServer.h"
#include "tests/posserver/FakeLinks.h"
#include "tests/posserver/TestLane.h"
#include "tests/support/FixedClock.h"
#include "tests/support/TempFolder.h"

namespace {

using fakelinks::CFakeLinks;
using testlane::CTestLane;

std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

// The body of a clear frame: FS "0" "00" STX body ETX.
std::string Body(const std::string& frame) {
  if (frame.size() < 6 || frame.substr(0, 5) != std::string("\x1C"
                                                            "000\x02"))
    return "<not a clear frame>";
  return frame.substr(5, frame.size() - 6);
}

std::string Between(const std::string& text, char open, char close) {
  size_t a = text.find(open);
  size_t b = text.find(close, a + 1);
  if (a == std::string::npos || b == std::string::npos) return "<missing>";
  return text.substr(a + 1, b - a - 1);
}

// What the fake cipher makes of a hex text (the lane's side of the challenge and the nonce).
std::string Encrypted(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16) ^ fakelinks::kCipherByte));
  return Hex(bytes);
}

std::string Envelope(const std::string& header, const std::string& payload, char type = '2') {
  return header + FS + type + "00" + STX + payload + ETX;
}

class PosSessionTest : public ::testing::Test {
protected:
  void SetUp() override {
    links.SetParam(9, "N");
    server = std::make_unique<CPosServer>(links);
  }
  void StartServer() {
    ASSERT_EQ(server->Start(0), 0);
    port = server->GetPort();
  }

  // Connects, reads the greeting and returns the challenge answer the lane must send.
  std::string Greet(CTestLane& lane) {
    EXPECT_TRUE(lane.IsConnected());
    std::string greeting = Body(lane.ReadFrame());
    EXPECT_EQ(greeting.rfind("000000|S|CONNECTED to QVT_IP! -- Password ?\x11"
                             "0602ABCD\x12\x1E",
                             0),
              0u)
        << greeting;
    return Encrypted(Between(greeting, RS, US));
  }
  std::string LoginText(const std::string& answer, const std::string& nonce = "0102", const std::string& tail = "") {
    return std::string(1, RS) + answer + US + DC1 + nonce + DC2 + tail + ETX;
  }
  // A lane that is logged in; the verified reply is checked.
  std::unique_ptr<CTestLane> LoggedInLane() {
    auto lane = std::make_unique<CTestLane>(port);
    std::string answer = Greet(*lane);
    lane->SendText(LoginText(answer));
    EXPECT_EQ(Body(lane->ReadFrame()), "002000|S|Login Verified.\x1E" + Encrypted("0102") + "\x1F|");
    return lane;
  }

  CFakeLinks links;
  std::unique_ptr<CPosServer> server;
  int port = 0;
};

TEST_F(PosSessionTest, LoginRepliesByWhatTheLaneSends) {
  StartServer();
  struct Case {
    const char* why;
    std::string usePassword, password;
    std::function<std::string(const std::string& answer)> login;
    std::string reply;  // the body's start
  } cases[] = {
      {"correct answer and nonce", "N", "", [&](const std::string& a) { return LoginText(a); },
       "002000|S|Login Verified.\x1E" + Encrypted("0102") + "\x1F"},
      {"lower-case hex answer", "N", "",
       [&](const std::string& a) {
         std::string lower = a;
         for (char& c : lower) c = static_cast<char>(std::tolower(c));
         return LoginText(lower);
       },
       "002010|E|Password Failed!(Challenge/Response) -- Disconnecting."},
      {"34 digits whose first 32 are right", "N", "", [&](const std::string& a) { return LoginText(a + "00"); },
       "002010|E|"},
      {"no challenge span", "N", "", [&](const std::string&) { return std::string("hello") + DC1 + DC2 + ETX; },
       "002010|E|"},
      {"no nonce", "N", "", [&](const std::string& a) { return std::string(1, RS) + a + US + ETX; },
       "002020|E|Requires QVTClientX Upgrade to 3.xx or Above. - Failed! -- Disconnecting."},
      {"right password before the ETX", "Y", "s3cret", [&](const std::string& a) { return LoginText(a, "", "s3cret"); },
       "002000|S|Login Verified.\x1E\x1F"},
      {"wrong password", "Y", "s3cret", [&](const std::string& a) { return LoginText(a, "", "S3cret"); },
       "002009|E|Password Failed!(Client/Server) -- Disconnecting."},
      {"password required, answer wrong: the challenge is tested first", "Y", "s3cret",
       [&](const std::string&) { return LoginText("00", "", "s3cret"); }, "002010|E|"},
      {"empty password passes", "Y", "", [&](const std::string& a) { return LoginText(a); }, "002000|S|"},
      {"password ignored when not required", "N", "x", [&](const std::string& a) { return LoginText(a, "", "junk"); },
       "002000|S|Login Verified.\x1E\x1F"},
      {"nonce of 512 hex characters", "N", "",
       [&](const std::string& a) { return LoginText(a, std::string(512, 'A')); }, "002000|S|Login Verified.\x1E\x1F"},
      {"nonce of odd length", "N", "", [&](const std::string& a) { return LoginText(a, "ABC"); },
       "002000|S|Login Verified.\x1E\x1F"},
      {"login text past the bound without ETX", "N", "",
       [&](const std::string& a) {
         std::string text = LoginText(a);
         return std::string(5000, 'x') + text;
       },
       "002002|E|Login Failed! -- Disconnecting."},
  };
  for (const Case& c : cases) {
    links.SetParam(9, c.usePassword);
    links.SetParam(10, c.password);
    CTestLane lane(port);
    std::string answer = Greet(lane);
    lane.SendText(c.login(answer));
    std::string reply = Body(lane.ReadFrame());
    EXPECT_EQ(reply.rfind(c.reply, 0), 0u) << c.why << ": " << reply;
    if (c.reply.rfind("002000", 0) != 0) {
      EXPECT_TRUE(lane.WaitForClose()) << c.why;
    }
  }
}

TEST_F(PosSessionTest, LoginTextIsCollectedUntilItsEtxArrives) {
  StartServer();
  CTestLane lane(port);
  std::string login = LoginText(Greet(lane));
  lane.SendText(login.substr(0, 10));
  lane.SendText(login.substr(10, login.size() - 11));
  EXPECT_EQ(lane.ReadFrame(200), "");  // nothing until the ETX
  lane.SendText(login.substr(login.size() - 1));
  EXPECT_EQ(Body(lane.ReadFrame()).rfind("002000|S|Login Verified.", 0), 0u);
}

TEST_F(PosSessionTest, AChallengeThatCannotBeDrawnOrEncryptedRefusesTheLogin) {
  StartServer();
  links.failRandom = true;
  {
    CTestLane lane(port);
    EXPECT_EQ(Body(lane.ReadFrame()), "002010|E|Password Failed!(Challenge/Response) -- Disconnecting.|");
    EXPECT_TRUE(lane.WaitForClose());
  }
  links.failRandom = false;
  links.failEncrypt = true;
  CTestLane lane(port);
  EXPECT_EQ(Body(lane.ReadFrame()).rfind("002010|E|", 0), 0u);  // and no greeting before it
  EXPECT_TRUE(lane.WaitForClose());
}

TEST_F(PosSessionTest, OverTheLimitALaneLogsInAndIsRefused) {
  server->SetMaxConnections(1);
  StartServer();
  auto first = LoggedInLane();
  {
    CTestLane over(port);
    over.SendText(LoginText(Greet(over)));
    EXPECT_EQ(Body(over.ReadFrame()), "002006|E|REFUSED - Max Connections (Failed)|");
    EXPECT_TRUE(over.WaitForClose());
  }
  CTestLane wrong(port);
  Greet(wrong);
  wrong.SendText(LoginText("00"));
  EXPECT_EQ(Body(wrong.ReadFrame()).rfind("002010|E|", 0), 0u);
}

TEST_F(PosSessionTest, WhileShuttingDownALaneGetsOnlyGoingOffline) {
  StartServer();
  server->SetShuttingDown(true);
  CTestLane lane(port);
  EXPECT_EQ(Body(lane.ReadFrame()), "002003|E|System going off line - please try again later...|");
  EXPECT_TRUE(lane.WaitForClose());
  EXPECT_EQ(lane.Pending(), "");
}

TEST_F(PosSessionTest, RequestsAreFramedByEtxAndAnsweredInOrder) {
  StartServer();
  auto lane = LoggedInLane();
  // Two requests in one packet.
  lane->SendText(Envelope("H1", "TranCode=Sale") + Envelope("H2", "TranCode=Balance"));
  EXPECT_EQ(Body(lane->ReadFrame()), "000000|S|Queued:045:000|H1");
  EXPECT_EQ(Body(lane->ReadFrame()), "000000|S|Queued:045:001|H2");
  // One request over several packets.
  std::string split = Envelope("H3", "TranCode=Sale");
  lane->SendText(split.substr(0, 4));
  lane->SendText(split.substr(4, 6));
  lane->SendText(split.substr(10));
  EXPECT_EQ(Body(lane->ReadFrame()), "000000|S|Queued:045:002|H3");
  // A refused request, an accepted one without a transaction, and a cancel marker.
  lane->SendText(std::string("no separators") + ETX);
  EXPECT_EQ(Body(lane->ReadFrame()), "004010|E|error|no separators");
  lane->SendText(Envelope("H4", "TranCode=Zero"));
  EXPECT_EQ(Body(lane->ReadFrame()), "002007|E|Invalid Request.|H4");
  lane->SendText(Envelope("H5", "", 'A') + Envelope("H6", "TranCode=Sale"));
  EXPECT_EQ(Body(lane->ReadFrame()), "000000|S|Queued:045:004|H6");  // no acknowledgement for H5

  // The acknowledgement goes out before the record is queued.
  ASSERT_TRUE(links.WaitFor([](const std::list<CRequest>& q) { return q.size() == 5; }));
  std::list<CRequest> queue = links.Queue();
  EXPECT_EQ(queue.front().m_nStatus, TRANSTATUS_NEW);
  EXPECT_EQ(std::next(queue.begin(), 3)->m_nRequestState, REQSTATE_CANCEL);
  EXPECT_EQ(queue.front().GetClientId().rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ(queue.front().GetClientId().size(), std::string("127.0.0.1:0000").size());
}

// Every lane document the session logs (the request, the acknowledgement and the error replies
// that echo the header or the whole message, a delivered reply) keeps no card number in clear,
// however the lane spells or places it, and keeps its other fields readable.
TEST_F(PosSessionTest, NoCardNumberReachesTheLogHoweverTheLaneWritesIt) {
  testsupport::CTempFolder dir;
  ASSERT_TRUE(platform::CreateFolder(dir.File("logs")));
  auto log = std::make_unique<CLogWriter>(dir.File("logs"));
  links.logger = log.get();
  StartServer();
  auto lane = LoggedInLane();

  const std::string card = "6006491234567890";
  auto readable = [](int n) {
    return std::string(1, FS) + "Purchase=12.50" + FS + "InvoiceNo=12345678901" + std::to_string(n) + FS +
           "MerchantID=99032159997" + FS + "SequenceNo=000123";
  };
  struct Case {
    const char* why;
    std::string header, payload;
  } cases[] = {
      {"key in lower case", "H0", "acctno=" + card},
      {"blanks around '='", "H1", "AcctNo = " + card + FS + "ExpDate =1225" + FS + "CVVData= 123"},
      {"track 1", "H2", "Track1=%B" + card + "^HOLDER/A B^25121010000?"},
      {"track 2 with sentinels", "H3", "Track2=;" + card + "=25121010000?"},
      {"header with a card number", "LANE" + card, "AcctNo=" + card},
      {"card number under an unknown key", "H5", "CardNumber=" + card},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    lane->SendText(Envelope(c.header, "TranCode=Sale" + std::string(1, FS) + c.payload + readable(int(i))));
    EXPECT_EQ(Body(lane->ReadFrame()).rfind("000000|S|Queued:", 0), 0u) << c.why;
  }
  // Refused: the whole message comes back as the trace; delivered: the record's error reply.
  lane->SendText("AcctNo=" + card + " without separators" + ETX);
  EXPECT_EQ(Body(lane->ReadFrame()), "004010|E|error|AcctNo=" + card + " without separators");
  CRequest first;
  ASSERT_TRUE(links.WaitForStatus(TRANSTATUS_NEW, first));
  links.Complete(first.m_nQueueId, [](CRequest& r) {
    r.m_strEnvelopeHeader = "TRACE6006491234567890";
    r.m_nStatus = TRANSTATUS_FAILED;
    r.m_HostData.strTransportErrorText = "no host";
  });
  EXPECT_EQ(Body(lane->ReadFrame()), "004003|E|no host|TRACE" + card);
  server.reset();  // every line of the session is logged
  log->Stop();

  std::string all;
  for (const auto& entry : std::filesystem::directory_iterator(dir.File("logs"))) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    all += text.str();
  }
  const std::regex cardNumber("[0-9]{13}");
  EXPECT_FALSE(std::regex_search(all, cardNumber)) << all;
  EXPECT_EQ(all.find("HOLDER"), std::string::npos);
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The request's line is the one with its own invoice number.
    const size_t invoice = all.find(readable(int(i)));
    ASSERT_NE(invoice, std::string::npos) << cases[i].why << all;
    const size_t start = all.rfind("----------", invoice);
    const std::string line = all.substr(start, all.find("----------", invoice) - start);
    EXPECT_NE(line.find("Request ->[TranCode=Sale"), std::string::npos) << cases[i].why << ": " << line;
    EXPECT_NE(line.find("7890"), std::string::npos) << cases[i].why << ": " << line;
  }
  EXPECT_NE(all.find("|LANEXXXXXXXXXXXX7890" + std::string(1, ETX) + "] sent to"), std::string::npos) << all;
  EXPECT_NE(all.find("004003|E|no host|TRACEXXXXXXXXXXXX7890"), std::string::npos) << all;
  EXPECT_NE(all.find("004010|E|error|AcctNo=XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX"), std::string::npos) << all;
}

TEST_F(PosSessionTest, AMessageOfMoreThan32767BytesIsHandedOnAndItsNextByteLost) {
  StartServer();
  auto lane = LoggedInLane();
  std::string first = std::string("H1") + FS + "200" + STX + "TranCode=Sale;";
  first += std::string(kMaxMessageBytes - first.size(), 'p');
  lane->SendText(first + "Z" + Envelope("H2", "TranCode=Balance"));
  EXPECT_EQ(Body(lane->ReadFrame()), "000000|S|Queued:045:000|H1");
  EXPECT_EQ(Body(lane->ReadFrame()), "000000|S|Queued:045:001|H2");
  ASSERT_TRUE(links.WaitFor([](const std::list<CRequest>& q) { return q.size() == 2; }));
  std::list<CRequest> queue = links.Queue();
  EXPECT_EQ(queue.front().GetRequestText().size(), kMaxMessageBytes - first.find(STX) - 1);
  EXPECT_EQ(queue.front().GetRequestText().back(), 'p');
}

TEST_F(PosSessionTest, FinishedRecordsAreAnsweredByStatusAndPurged) {
  StartServer();
  auto lane = LoggedInLane();
  struct Case {
    int status;
    std::function<void(CRequest&)> host;
    std::string reply;
  } cases[] = {
      {TRANSTATUS_REPLY_READY, [](CRequest& r) { r.m_strResponse = BuildReplyFrame("the reply", true); },
       std::string("\x1C"
                   "200\x02"
                   "the reply\x03")},
      {TRANSTATUS_CANCELLED, [](CRequest&) {},
       std::string("\x1C"
                   "000\x02"
                   "001010|E|error|H\x03")},
      {TRANSTATUS_FAILED, [](CRequest& r) { r.m_HostData.strTransportErrorText = "no host"; },
       std::string("\x1C"
                   "000\x02"
                   "004003|E|no host|H\x03")},
      {TRANSTATUS_NOT_DISPATCHED, [](CRequest& r) { r.m_nErrorCode = 4027; },
       std::string("\x1C"
                   "000\x02"
                   "004027|E|error|H\x03")},
  };
  for (const Case& c : cases) {
    lane->SendText(Envelope("H", "TranCode=Sale"));
    ASSERT_EQ(Body(lane->ReadFrame()), "000000|S|Queued:045:000|H");
    CRequest queued;
    ASSERT_TRUE(links.WaitForStatus(TRANSTATUS_NEW, queued));
    links.Complete(queued.m_nQueueId, [&](CRequest& r) {
      c.host(r);
      r.m_nStatus = c.status;
    });
    EXPECT_EQ(lane->ReadFrame(), c.reply) << c.status;
    EXPECT_TRUE(links.WaitFor([](const std::list<CRequest>& q) { return q.empty(); })) << c.status;
  }
  EXPECT_TRUE(links.Reasons().empty());
}

TEST_F(PosSessionTest, AnApprovedSaleThatCannotReachTheLaneIsReversedABalanceIsNot) {
  StartServer();
  struct Case {
    const char* payload;
    size_t reversals;
  } cases[] = {{"TranCode=Balance", 0}, {"TranCode=Sale", 1}};
  for (const Case& c : cases) {
    auto lane = LoggedInLane();
    lane->SendText(Envelope("H", c.payload));
    ASSERT_EQ(Body(lane->ReadFrame()), "000000|S|Queued:045:000|H");
    CRequest queued;
    ASSERT_TRUE(links.WaitForStatus(TRANSTATUS_NEW, queued));
    lane->Close();  // the lane leaves with its transaction in flight
    links.Complete(queued.m_nQueueId, [](CRequest& r) {
      r.m_strResponse = BuildReplyFrame("approved", true);
      r.m_HostData.bApproved = true;
      r.m_nStatus = TRANSTATUS_REPLY_READY;
    });
    // The session finishes the record (its send fails) and purges it.
    ASSERT_TRUE(links.WaitFor([](const std::list<CRequest>& q) { return q.empty(); })) << c.payload;
    EXPECT_EQ(links.Reasons().size(), c.reversals) << c.payload;
  }
  EXPECT_EQ(links.Reasons(), std::vector<std::string>{"UndeliverableToClient"});
}

TEST_F(PosSessionTest, AnApprovedReplyThatCouldNotBeEncryptedIsReversed) {
  StartServer();
  auto lane = LoggedInLane();
  lane->SendText(Envelope("H", "TranCode=Sale"));
  ASSERT_EQ(Body(lane->ReadFrame()), "000000|S|Queued:045:000|H");
  CRequest queued;
  ASSERT_TRUE(links.WaitForStatus(TRANSTATUS_NEW, queued));
  links.Complete(queued.m_nQueueId, [](CRequest& r) {
    r.m_strResponse = BuildReplyFrame("004020|E|Could Not Encrypt|H", false);
    r.m_HostData.bApproved = true;
    r.m_HostData.strRawHostReply = fakelinks::kReplyNotEncrypted;
    r.m_nStatus = TRANSTATUS_REPLY_READY;
  });
  EXPECT_EQ(Body(lane->ReadFrame()), "004020|E|Could Not Encrypt|H");  // the lane is told
  ASSERT_TRUE(links.WaitForReversals(1));
  EXPECT_EQ(links.Reasons(), std::vector<std::string>{"UndeliverableToClient"});
}

// The stored reversal of an approved sale goes once its reply reached the lane; a reply that
// did not reach it is reversed instead (AddReversal converts the pending row).
TEST_F(PosSessionTest, APendingReversalIsDroppedOnlyAfterTheApprovedReplyWasSent) {
  StartServer();
  struct Case {
    bool laneStays;
    std::vector<uint64_t> dropped;
    size_t reversals;
  } cases[] = {{true, {41}, 0}, {false, {41}, 1}};
  for (const Case& c : cases) {
    auto lane = LoggedInLane();
    lane->SendText(Envelope("H", "TranCode=Sale"));
    ASSERT_EQ(Body(lane->ReadFrame()), "000000|S|Queued:045:000|H");
    CRequest queued;
    ASSERT_TRUE(links.WaitForStatus(TRANSTATUS_NEW, queued));
    if (!c.laneStays) lane->Close();
    links.Complete(queued.m_nQueueId, [](CRequest& r) {
      r.m_strResponse = BuildReplyFrame("approved", true);
      r.m_HostData.bApproved = true;
      r.m_nPendingReversalId = 41;
      r.m_nStatus = TRANSTATUS_REPLY_READY;
    });
    if (c.laneStays) {
      EXPECT_EQ(lane->ReadFrame(), std::string("\x1C"
                                               "200\x02"
                                               "approved\x03"));
    }
    ASSERT_TRUE(links.WaitFor([](const std::list<CRequest>& q) { return q.empty(); }));
    EXPECT_EQ(links.DroppedPending(), c.dropped) << c.laneStays;
    EXPECT_EQ(links.Reasons().size(), c.reversals) << c.laneStays;
  }
}

// A lane that sends without pause is read only as fast as its records finish: cancel markers
// (queued without an answer) sent in one burst never fill the queue beyond a bound.
TEST_F(PosSessionTest, ALaneWithManyRecordsUnderWayIsReadAsTheyFinish) {
  StartServer();
  auto lane = LoggedInLane();
  const int markers = 1000;
  const std::string marker = std::string("H") + FS + "A" + STX + ETX;
  std::string burst;
  for (int i = 0; i < markers; ++i) burst += marker;
  lane->SendText(burst);
  // The host side settles whatever is queued until every marker has been taken in and settled.
  auto settleQueued = [&] {
    for (const CRequest& r : links.Queue()) {
      if (r.m_nStatus == TRANSTATUS_NEW)
        links.Complete(r.m_nQueueId, [](CRequest& x) { x.m_nStatus = TRANSTATUS_FINISHED; });
    }
  };
  while (links.TotalAdded() < markers) {
    CRequest queued;
    ASSERT_TRUE(links.WaitForStatus(TRANSTATUS_NEW, queued)) << links.TotalAdded();
    settleQueued();
  }
  settleQueued();
  EXPECT_TRUE(links.WaitFor([](const std::list<CRequest>& q) { return q.empty(); }));
  // One receive may bring in a few hundred markers past the bound.
  EXPECT_LE(links.MaxQueued(), kMaxLaneRecordsUnderWay + 1023 / marker.size() + 1);
}

TEST_F(PosSessionTest, ShutdownWithLanesConnectedSaysGoingOfflineAndEndsEverySession) {
  StartServer();
  std::vector<std::unique_ptr<CTestLane>> lanes;
  for (int i = 0; i < 3; ++i) lanes.push_back(LoggedInLane());
  server.reset();  // returns once every session has ended
  for (auto& lane : lanes) {
    EXPECT_EQ(Body(lane->ReadFrame()), "002003|E|System going off line - please try again later...|");
    EXPECT_EQ(Body(lane->ReadFrame()), "002004|E|****Disconnecting****|");
    EXPECT_TRUE(lane->WaitForClose());
  }
}

// A lane that was sending when the server went off line still gets the replies that were
// ready: an approved sale is neither left unanswered nor left unreversed.
TEST_F(PosSessionTest, RepliesReadyAtShutdownAreDeliveredBeforeGoingOffline) {
  StartServer();
  auto lane = LoggedInLane();
  lane->SendText(Envelope("H1", "TranCode=Sale"));
  ASSERT_EQ(Body(lane->ReadFrame()), "000000|S|Queued:045:000|H1");
  CRequest first;
  ASSERT_TRUE(links.WaitForStatus(TRANSTATUS_NEW, first));

  // The session is held while it takes in the lane's next request; meanwhile the first one's
  // approval arrives and the server starts shutting down.
  platform::CEvent loading(true), release(true);
  links.onLoad = [&] {
    loading.Set();
    release.Wait(testlane::kWaitMs);
  };
  lane->SendText(Envelope("H2", "TranCode=Sale"));
  ASSERT_EQ(loading.Wait(testlane::kWaitMs), platform::WAIT_OBJECT_0);
  links.Complete(first.m_nQueueId, [](CRequest& r) {
    r.m_strResponse = BuildReplyFrame("approved", true);
    r.m_HostData.bApproved = true;
    r.m_nStatus = TRANSTATUS_REPLY_READY;
  });
  server->SetShuttingDown(true);
  release.Set();

  EXPECT_EQ(Body(lane->ReadFrame()), "000000|S|Queued:045:001|H2");
  EXPECT_EQ(lane->ReadFrame(), std::string("\x1C"
                                           "200\x02"
                                           "approved\x03"));
  EXPECT_EQ(Body(lane->ReadFrame()), "002003|E|System going off line - please try again later...|");
  server.reset();
  links.onLoad = nullptr;
}

// The login and idle limits run on the tick counter, which stands still here: only the test
// moves it, after the session has taken its start time and looked at the counter once more.
constexpr uint32_t kTickStart = 5000;

TEST_F(PosSessionTest, LoginAnswerIsTakenUpToThirtySeconds) {
  testsupport::CFixedTick tick(kTickStart);
  StartServer();
  CTestLane lane(port);
  const uint64_t before = tick.ReadCount();
  const std::string answer = Greet(lane);
  ASSERT_TRUE(tick.WaitForReads(before + 2, testlane::kWaitMs));  // start taken, first look made
  tick.Set(kTickStart + 29999);
  const uint64_t moved = tick.ReadCount();
  ASSERT_TRUE(tick.WaitForReads(moved + 1, testlane::kWaitMs));  // the session has seen 29 999 ms
  lane.SendText(LoginText(answer));
  EXPECT_EQ(Body(lane.ReadFrame()), "002000|S|Login Verified.\x1E" + Encrypted("0102") + "\x1F|");
}

TEST_F(PosSessionTest, LoginEndsAfterThirtySecondsWithoutTheAnswer) {
  testsupport::CFixedTick tick(kTickStart);
  StartServer();
  CTestLane lane(port);
  const uint64_t before = tick.ReadCount();
  Greet(lane);
  ASSERT_TRUE(tick.WaitForReads(before + 2, testlane::kWaitMs));
  tick.Set(kTickStart + 30000);
  EXPECT_EQ(Body(lane.ReadFrame()), "002002|E|Login Failed! -- Disconnecting.|");
  EXPECT_TRUE(lane.WaitForClose());
}

TEST_F(PosSessionTest, IdleLaneIsServedForAnHourAndLetGoAfter) {
  testsupport::CFixedTick tick(kTickStart);
  StartServer();
  auto lane = LoggedInLane();
  uint64_t reads = tick.ReadCount();
  ASSERT_TRUE(tick.WaitForReads(reads + 3, testlane::kWaitMs));  // the request loop has its idle start

  // Exactly an hour of silence: a quiet turn sees it, and the lane is still served.
  tick.Set(kTickStart + 3600000);
  reads = tick.ReadCount();
  ASSERT_TRUE(tick.WaitForReads(reads + 3, testlane::kWaitMs));
  lane->SendText(Envelope("H1", "Memo=no TranCode"));
  EXPECT_EQ(Body(lane->ReadFrame()), "002007|E|Invalid Request.|H1");  // and the hour starts again
  reads = tick.ReadCount();
  ASSERT_TRUE(tick.WaitForReads(reads + 3, testlane::kWaitMs));  // the new idle start is taken

  tick.Set(kTickStart + 3600000 + 3600001);
  EXPECT_EQ(Body(lane->ReadFrame()), "002004|E|****Disconnecting****|");
  EXPECT_TRUE(lane->WaitForClose());
}

}  // namespace
