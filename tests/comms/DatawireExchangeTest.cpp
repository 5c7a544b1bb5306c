// The VXN exchanges of the Datawire client against a scripted host on 127.0.0.1: the exact
// request bytes, and how each kind of response is read.
#include <gtest/gtest.h>

#include "comms/datawire/DatawireClient.h"
#include "comms/datawire/VxnText.h"
#include "tests/comms/VxnTestHost.h"

namespace {

using namespace vxntest;

class DatawireExchange : public HostSideTest {
protected:
  // The service ID is set before any request is built, as it appears in the request path and in
  // the ServiceID element. The connect is checked with EXPECT because a fatal assertion cannot be
  // used in a function that returns a value.
  std::unique_ptr<CDatawireClient> Connected(const CVxnTestHost& host) {
    auto client = std::make_unique<CDatawireClient>(g_SspiInterface.FunctionTable(), g_SspiInterface.Credentials());
    client->SetServiceId("104");
    EXPECT_TRUE(client->ConnectTo(host.Host())) << client->GetLastErrorText();
    return client;
  }
};

// The part that the transaction and the ping have in common. It ends before ClientRef, the first
// element in which the two differ.
const char kDocumentStart[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    "<Request>\r\n"
    "\t<ReqClientID>\r\n"
    "\t\t<DID>00010203040506070809</DID>\r\n"
    "\t\t<App>CORVANEBRMTLPXML</App>\r\n"
    "\t\t<Auth>99032159997|00000000001</Auth>\r\n";

// The length counts the body alone, without these header lines. Their order matters, because the
// tests compare the whole request as one string.
std::string PostHeader(const std::string& host, size_t length) {
  return "POST /x/104 HTTP/1.1\r\n"
         "User-Agent: Windows NT/2000/XP Microsoft SSL 3.0\r\n"
         "Host: " +
         host +
         "\r\n"
         "Accept: */*\r\n"
         "Connection: Keep-Alive\r\n"
         "Cache-Control: no-cache\r\n"
         "Content-Length: " +
         std::to_string(length) + "\r\n\r\n";
}

TEST_F(DatawireExchange, RequestsAreSentByteForByte) {
  // The host gives the same transaction reply to all three clients. It does not suit the ping or
  // the discovery, so their results are ignored and just the bytes they sent are compared.
  CVxnTestHost host([](const std::string&) { return Answer(TransactionReply("3900")); }, 3);
  const std::string transaction = std::string(kDocumentStart) +
                                  "\t\t<ClientRef>0000123V410000</ClientRef>\r\n"
                                  "\t</ReqClientID>\r\n"
                                  "\t<Transaction>\r\n"
                                  "\t\t<ServiceID>104</ServiceID>\r\n"
                                  "\t\t<Payload>SV|2e99032159997|1c0100</Payload>\r\n"
                                  "\t</Transaction>\r\n"
                                  "</Request>\r\n";
  const std::string ping = std::string(kDocumentStart) +
                           "\t\t<ClientRef>1000000V410000</ClientRef>\r\n"
                           "\t</ReqClientID>\r\n"
                           "\t<Ping>\r\n"
                           "\t\t<ServiceID>104</ServiceID>\r\n"
                           "\t</Ping>\r\n"
                           "</Request>\r\n";
  const std::string discovery =
      "GET /sd/104 HTTP/1.1\r\n"
      "User-Agent: Windows NT/2000/XP Microsoft SSL 3.0\r\n"
      "Host: " +
      host.Host() +
      "\r\n"
      "Accept: */*\r\n"
      "Connection: Keep-Alive\r\n"
      "Cache-Control: no-cache\r\n\r\n";

  auto a = Connected(host);
  // The payload is sent escaped: '.' becomes "|2e" and the separator 0x1c becomes "|1c", while
  // letters and digits stay. The reference 123 is padded to seven digits, giving 0000123V410000.
  // The literal is split because a hex escape takes in every hex digit that follows, so "\x1c0100"
  // would be read as one number.
  a->BuildTransactionRequest(
      "SV.99032159997\x1c"
      "0100",
      123);
  EXPECT_TRUE(a->SendTransaction());
  a->Disconnect();
  auto b = Connected(host);
  b->BuildPingRequest(CDatawireClient::kPingClientRef);
  int ms = 0;
  b->ExchangePing(&ms);
  b->Disconnect();
  auto c = Connected(host);
  c->BuildDiscoveryRequest();
  std::string u[4];
  c->ExchangeDiscovery(&u[0], &u[1], &u[2], &u[3]);
  c->Disconnect();

  const std::vector<std::string> requests = host.Requests();
  // Fatal, since the checks below index the list. The clients ran one after another, so the
  // requests are in the order they were sent.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0], PostHeader(host.Host(), transaction.size()) + transaction);
  EXPECT_EQ(requests[1], PostHeader(host.Host(), ping.size()) + ping);
  EXPECT_EQ(requests[2], discovery);
  // The payload remains readable after the client has disconnected.
  EXPECT_EQ(a->GetPayload(), "3900");
}

TEST_F(DatawireExchange, EachKindOfTransactionResponseIsReadAsTheHostMeantIt) {
  const std::string noLength =
      "HTTP/1.1 200 OK\r\n\r\n" + StatusBody("OK", "<ReturnCode>0</ReturnCode><Payload>3900</Payload>");
  const std::string ok = TransactionReply(
      "39"
      "00");
  // The three flags separate kinds of failure. A refusal that was understood, such as Retry or
  // return code 8, sets datawire alone. A reply that arrived but could not be used, such as HTTP
  // 500 or an empty payload, sets unread. Silence sets awaiting, as nothing came at all.
  struct Case {
    const char* why;
    SAnswer answer;
    bool success;
    int32_t code;
    std::string textEnd;  // how the last error text ends ("" when not looked at)
    bool datawire, awaiting, unread;
  } cases[] = {
      {"approved reply", Answer(ok), true, 0, "", false, false, false},
      {"HTTP 500", Answer(Http("oops", 500)), false, 0, " HTTP:500", false, false, true},
      {"no status line", Answer("<Response/>"), false, 0, " HTTP:-1", false, false, true},
      {"Retry status", Answer(Http(StatusBody("Retry", ""))), false, 50055, "DW:50055 Retry error From Datawire", true,
       false, false},
      {"no Status element", Answer(Http("<Response><Payload>x</Payload></Response>")), false, 50050,
       "DW:50050 Other Error  (Datawire)", true, false, true},
      {"raw return code 8", Answer(Http(StatusBody("OK", "<ReturnCode>8</ReturnCode>"))), false, 8,
       "DW:8 Network or Bad Address (Datawire)", true, false, false},
      {"return code 50202", Answer(Http(StatusBody("OK", "<ReturnCode>50202</ReturnCode>"))), false, 50202,
       "DW:50202 Unable To Connect Host (Datawire)", true, false, false},
      {"empty payload", Answer(Http(StatusBody("OK", "<ReturnCode>0</ReturnCode><Payload></Payload>"))), false, 50048,
       "DW:50048 Bad Response (Datawire)", true, false, true},
      {"no Content-Length, close_notify with the data",
       [&] {
         // With no Content-Length the response has no announced end, so here the end of the TLS
         // stream has to complete it.
         SAnswer a = Answer(noLength);
         a.closeNotify = true;
         return a;
       }(),
       true, 0, "", false, false, false},
      {"no Content-Length, TCP close in a later receive",
       [&] {
         // The same response, but its end shows in a receive after the one that brought the data.
         // The client must keep what it already has and still evaluate it.
         SAnswer a = Answer(noLength);
         a.closeLater = true;
         return a;
       }(),
       true, 0, "", false, false, false},
      {"body longer than its Content-Length, read when the budget ends",
       Answer("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n" +
              StatusBody("OK", "<ReturnCode>0</ReturnCode><Payload>3900</Payload>")),
       true, 0, "", false, false, false},
      {"a response of exactly 64 KiB is read", Answer(TransactionReplyOfLength(CDatawireClient::kMaxResponseBytes)),
       true, 0, "", false, false, false},
      {"a response past 64 KiB fails as unreadable",
       Answer(TransactionReplyOfLength(CDatawireClient::kMaxResponseBytes + 1)), false, 50048,
       "DW:50048 Bad Response (Datawire)", true, false, true},
      {"silence",
       [] {
         SAnswer a;
         a.silent = true;
         return a;
       }(),
       false, 0, "Timeout Waiting for Verifiable Packet from Host (ReceiveAndDecrypt)", false, true, false},
  };
  // The current timing is copied and just the budget is changed, so the other limits stay. The
  // rows that last until the budget ends, such as the silent host, then take about 300 ms each.
  CHostTiming timing = GetHostTiming();
  timing.responseBudgetMs = 300;
  SetHostTimingForTest(timing);
  for (const Case& c : cases) {
    CVxnTestHost host([&](const std::string&) { return c.answer; });
    auto client = Connected(host);
    client->BuildTransactionRequest("SV.1", 1);
    const VxnResult result = client->ExchangeTransaction();
    EXPECT_EQ(result.success, c.success) << c.why;
    EXPECT_EQ(result.code, c.code) << c.why;
    EXPECT_EQ(client->IsDatawireError(), c.datawire) << c.why;
    EXPECT_EQ(client->IsAwaitingReply(), c.awaiting) << c.why;
    EXPECT_EQ(client->HasUnreadReply(), c.unread) << c.why;
    if (c.success) {
      EXPECT_EQ(client->GetPayload(), "3900") << c.why;
    }
    // Just the end of the text is compared, so whatever stands before it does not matter. The size
    // is tested first, because the unsigned subtraction would wrap for a shorter text and compare
    // would then throw.
    if (!c.textEnd.empty()) {
      const std::string text = client->GetLastErrorText();
      EXPECT_TRUE(text.size() >= c.textEnd.size() &&
                  text.compare(text.size() - c.textEnd.size(), c.textEnd.size(), c.textEnd) == 0)
          << c.why << ": " << text;
    }
    if (c.code != 0) {
      EXPECT_EQ(client->GetLastError(), c.code) << c.why;
    }
    client->Disconnect();
  }
}

TEST_F(DatawireExchange, AHostThatSendsOnAndOnIsCutOffSoonAfterTheBound) {
  // 1 MiB is sixteen times the bound of 64 KiB, so the client has to stop reading long before the
  // host has sent everything.
  CVxnTestHost host([](const std::string&) { return Answer(TransactionReplyOfLength(1 << 20)); });
  auto client = Connected(host);
  client->BuildTransactionRequest("SV.1", 1);
  const VxnResult result = client->ExchangeTransaction();
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.code, CDatawireClient::kBadResponse);
  EXPECT_TRUE(client->HasUnreadReply());
  EXPECT_FALSE(client->IsAwaitingReply());
  // The text may pass the bound, since the length is known only after a receive has been added. It
  // must end between 65537 and 131072 bytes.
  EXPECT_GT(client->ReceivedText().size(), CDatawireClient::kMaxResponseBytes);
  EXPECT_LE(client->ReceivedText().size(), 2 * CDatawireClient::kMaxResponseBytes);  // at most one more receive
  client->Disconnect();
}

TEST_F(DatawireExchange, CompletenessFollowsTheContentLengthExactly) {
  CDatawireClient client(g_SspiInterface.FunctionTable(), g_SspiInterface.Credentials());
  const std::string body(120, 'b');
  // The body must match the announced length exactly: for 120, both 119 and 121 bytes are
  // incomplete. In the row with two lengths the later header and the later blank line decide: 0
  // bytes are announced and 0 follow, while 25 bytes stand after the first blank line, which would
  // not match its 9.
  const struct {
    std::string text;
    bool complete;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 120\r\n\r\n" + body, true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 120\r\n\r\n" + body.substr(1), false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 120\r\n\r\n" + body + "x", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true},
      {"HTTP/1.1 200 OK\r\n\r\n" + body, false},
      {"HTTP/1.1 200 OK\r\nContent-length:17\r\n\r\n1234567", true},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n" + body, false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n\r\nabcd", true},  // the second blank line counts
      {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nab\r\nContent-Length: 0\r\n\r\n", true},
      {"", false},
  };
  for (const auto& c : cases) {
    // The receive buffer is filled directly through the reference, so no host or connection is
    // needed.
    client.ReceivedText() = c.text;
    EXPECT_EQ(client.IsResponseComplete(), c.complete) << c.text;
    // Read as it arrives, a byte at a time, every prefix gets the answer of a whole reading.
    CVxnCompleteness arriving;
    // One reader is carried through all prefixes, from the empty one to the whole text, and
    // compared with a new reader that sees each prefix for the first time. What it remembers
    // between calls must therefore never change an answer.
    for (size_t n = 0; n <= c.text.size(); ++n) {
      const std::string prefix = c.text.substr(0, n);
      ASSERT_EQ(arriving.Read(prefix), CVxnCompleteness().Read(prefix)) << c.text << " at " << n;
    }
  }
}

TEST_F(DatawireExchange, DiscoveryGivesTheFirstFourUrlsAndPingReadsItsTime) {
  CVxnTestHost host(
      [](const std::string& request) {
        // The host tells the requests apart by their text: a GET gets five URLs, a ping with the
        // standard reference gets a time of 0, and another ping gets 5.
        if (request.rfind("GET", 0) == 0) return Answer(DiscoveryReply({"h1", "h2:1", "h3", "h4", "h5"}));
        return Answer(request.find("ClientRef>1000000V") != std::string::npos ? PingReply(0) : PingReply(5));
      },
      3);
  auto client = Connected(host);
  client->BuildDiscoveryRequest();
  // The fourth string starts as "keep" to show that it is really overwritten with h4. The fifth
  // URL has no place to go and is dropped.
  std::string u[4] = {"", "", "", "keep"};
  ASSERT_TRUE(client->ExchangeDiscovery(&u[0], &u[1], &u[2], &u[3]).success);
  EXPECT_EQ(u[0], "h1");
  EXPECT_EQ(u[1], "h2:1");
  EXPECT_EQ(u[3], "h4");
  client->Disconnect();

  auto ping = Connected(host);
  ping->BuildPingRequest(CDatawireClient::kPingClientRef);
  // Starts at a value the host never sends, so the 0 found below must have been written by the
  // exchange. A time of 0 counts as a bad response, which is why the result is a failure.
  int ms = -5;
  const VxnResult result = ping->ExchangePing(&ms);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.code, 50048);
  EXPECT_EQ(ms, 0);  // written in any case
  ping->Disconnect();

  auto empty = Connected(host);  // a ping reply names no URL
  // Reference 7 does not match the text the host looks for, so this ping is answered with the time
  // 5.
  empty->BuildPingRequest(7);
  empty->ExchangePing(&ms);
  EXPECT_EQ(ms, 5);
  empty->Disconnect();
}

TEST_F(DatawireExchange, ADroppedConnectionLeavesTheAwaitingFlagAndAnUnsentRequestDoesNot) {
  CVxnTestHost host(
      [](const std::string&) {
        // The header announces 500 bytes, but just the 7 of "partial" arrive before the connection
        // closes, so the response can never become complete by its length.
        SAnswer a = Answer("HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\npartial");
        a.closeLater = true;
        return a;
      },
      1);
  auto client = Connected(host);
  client->BuildTransactionRequest("SV.1", 1);
  // Cut mid-response: what arrived is evaluated and names no payload.
  const VxnResult result = client->ExchangeTransaction();
  EXPECT_FALSE(result.success);
  EXPECT_TRUE(client->HasUnreadReply());
  client->Disconnect();

  CDatawireClient unsent(g_SspiInterface.FunctionTable(), g_SspiInterface.Credentials());
  // The payload alone exceeds the 16384 bytes that one TLS record can carry. This client was never
  // connected, and the failed send must not leave it marked as waiting for a reply.
  unsent.BuildTransactionRequest(std::string(20000, 'x'), 1);  // more than one record
  EXPECT_FALSE(unsent.SendTransaction());
  EXPECT_FALSE(unsent.IsAwaitingReply());
}

}  // namespace
