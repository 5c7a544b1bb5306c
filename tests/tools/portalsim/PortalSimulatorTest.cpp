// The simulator against a client that speaks the download over the server's own TLS channel and
// crypto service: a download as it should go, requests that are not as they should be, each
// bad answer the portal can give on request, and what it records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>

#include "tests/tools/portalsim/PortalTestClient.h"
#include "tools/portalsim/PortalParameters.h"
#include "tools/portalsim/PortalSimulator.h"

namespace {

using namespace portaltest;
using portalsim::CPortalExchange;
using portalsim::CPortalFault;
using portalsim::EPortalFault;
using Request = std::vector<std::pair<std::string, std::string>>;

class PortalSimulatorTest : public ::testing::Test {
protected:
  // Connects, takes the challenge and sends the request that edit makes of the good one.
  void SendRequest(CPortalTestClient& client, portalsim::CPortalSimulator& simulator,
                   const std::function<std::string(Request&)>& edit = nullptr, const std::string& host = "localhost") {
    // An ASSERT in this helper ends the helper and not the test that called it, so the test goes
    // on to its own next check.
    ASSERT_TRUE(client.Connect(simulator.Port(), host)) << client.LastError();
    auto challenge = client.Receive(10000);
    ASSERT_TRUE(challenge);
    // Kept in the fixture so that a test can look at the challenge after the request has gone out,
    // for example at its length.
    m_challenge = challenge->second;
    Request request = client.GoodRequest(m_challenge);
    // The edit returns the complete bytes to send, header included. That is why they go out
    // through SendRaw: a case can spoil the framing as well as the items.
    const std::string framed = edit ? edit(request) : Framed(JoinRequest(request));
    ASSERT_TRUE(client.SendRaw(framed));
  }
  // The one exchange the simulator recorded, once the client has left.
  CPortalExchange OnlyExchange(portalsim::CPortalSimulator& simulator) {
    // The wait is bounded at ten seconds. Tests disconnect their client before calling this, so
    // that the exchange can come to its end and be complete when it is read.
    EXPECT_TRUE(simulator.WaitForExchanges(1, 10000));
    std::vector<CPortalExchange> exchanges = simulator.Exchanges();
    EXPECT_EQ(exchanges.size(), 1u);
    // With nothing recorded, an empty exchange is returned, so the caller's checks fail in the
    // ordinary way instead of reading past the end of the vector.
    return exchanges.empty() ? CPortalExchange() : exchanges.front();
  }

  CPortalTestBed m_bed;
  std::string m_challenge;
};

TEST_F(PortalSimulatorTest, DownloadGivesTheChosenValuesAndRecordsRequestAndOutcome) {
  auto simulator = m_bed.StartSimulator();
  portalsim::CParameterValues values = portalsim::DefaultParameterValues();
  values[1] = "12345678901";
  values[7] = "a;b";  // sent as it is: turning ';' into ',' is the client's business
  values[10] = "s3cret";
  // 300 characters is the longest value parameter 21 allows, so this also tests the upper limit.
  values[21] = std::string(300, '9');
  simulator->SetValues(values);

  // Both names are used on one simulator, which shows too that it serves a second connection with
  // the same values.
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    CPortalTestClient client(m_bed);
    SendRequest(client, *simulator, nullptr, host);
    auto reply = client.Receive(10000);
    ASSERT_TRUE(reply);
    // The number counts the bytes after the blank line, the last FS among them.
    EXPECT_EQ(reply->first, "Content-Length: " + std::to_string(reply->second.size()) + "\r\n\r\n");
    ASSERT_FALSE(reply->second.empty());
    EXPECT_EQ(reply->second.back(), '\x1C');
    const std::vector<CReplyItem> items = SplitReply(reply->second);
    // 22 parameters and the challenge answer, item 500. The FS at the very end closes the last
    // item and does not start an empty one.
    ASSERT_EQ(items.size(), 23u);
    for (int n = 0; n < portalsim::kParameterCount; ++n) {
      const CReplyItem* item = FindItem(items, std::to_string(n));
      ASSERT_NE(item, nullptr) << n;
      const portalsim::CParameterLayout& layout = portalsim::ParameterLayout(n);
      // The fields are name, type, shortest length, longest length and value, in this order; the
      // value is therefore index 4 wherever a test reads it.
      ASSERT_EQ(item->fields.size(), 5u) << n;
      EXPECT_EQ(item->fields[0], layout.name);
      EXPECT_EQ(item->fields[1], layout.type);
      EXPECT_EQ(item->fields[2], std::to_string(layout.minLength));
      EXPECT_EQ(item->fields[3], std::to_string(layout.maxLength));
      EXPECT_EQ(item->fields[4], values[n]) << n;
    }
    const CReplyItem* answer = FindItem(items, "500");
    ASSERT_NE(answer, nullptr);
    ASSERT_EQ(answer->fields.size(), 5u);
    EXPECT_EQ(answer->fields[4], client.ExpectedAnswer());
    // Item 510 carries an error text, so it must be absent from a good reply.
    EXPECT_EQ(FindItem(items, "510"), nullptr);
    ASSERT_TRUE(client.Send("OK"));
    client.Disconnect();
  }

  // One exchange per host name of the loop above. Both clients have disconnected by now, so the
  // records are finished.
  ASSERT_TRUE(simulator->WaitForExchanges(2, 10000));
  for (const CPortalExchange& exchange : simulator->Exchanges()) {
    EXPECT_TRUE(exchange.handshakeDone);
    EXPECT_TRUE(exchange.requestChecked);
    // The streamed front() is evaluated only when the check fails, which means that the list is
    // not empty.
    EXPECT_TRUE(exchange.mismatches.empty()) << exchange.mismatches.front();
    ASSERT_EQ(exchange.requestItems.size(), 9u);
    EXPECT_EQ(exchange.requestItems[0], (std::pair<std::string, std::string>{"REQ", "ORVO_PARAMETERS"}));
    EXPECT_EQ(exchange.RequestItem("DEVID"), "DEV-0042");
    // 32 hex digits stand for a challenge of 16 bytes.
    EXPECT_EQ(exchange.challenge.size(), 32u);
    EXPECT_EQ(exchange.Outcome(), "OK");
    EXPECT_TRUE(exchange.clientClosed);
  }
}

TEST_F(PortalSimulatorTest, CertificateNamesLoopbackAddressAndLocalhost) {
  auto simulator = m_bed.StartSimulator();
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    CPortalTestClient client(m_bed);
    EXPECT_TRUE(client.Connect(simulator->Port(), host)) << host << ": " << client.LastError();
  }
  // Apart from the names in the certificate, these are the usual options, so a refused connection
  // points to the name check and not to another setting.
  portalsim::CPortalSimOptions other = CPortalTestBed::Options();
  other.dnsNames = {"portal.elsewhere.example"};
  other.ipNames.clear();
  auto misnamed = m_bed.StartSimulator(other);
  CPortalTestClient client(m_bed);
  EXPECT_FALSE(client.Connect(misnamed->Port()));
}

TEST_F(PortalSimulatorTest, RequestNotAsItShouldBeIsRefusedAndRecorded) {
  // Changes the value of an item and leaves its place in the request alone, so the order check
  // still passes and the mismatch is about the value.
  auto replace = [](Request& request, const std::string& key, const std::string& value) {
    for (auto& item : request)
      if (item.first == key) item.second = value;
  };
  // Each case spoils one thing in a request that is otherwise good, which makes the first mismatch
  // predictable.
  struct Case {
    const char* why;
    std::function<std::string(Request&)> edit;
    const char* mismatch;  // the start of the first mismatch recorded
  };
  const Case cases[] = {
      {"other request word",
       [&](Request& r) {
         replace(r, "REQ", "PARAMETERS");
         return Framed(JoinRequest(r));
       },
       "REQ: expected \"ORVO_PARAMETERS\""},
      {"whole version text",
       [&](Request& r) {
         replace(r, "AVER", "VL 5.04");
         return Framed(JoinRequest(r));
       },
       "AVER: expected \"5.04\""},
      {"lower-case client challenge",
       [&](Request& r) {
         // Index 2 is CC: the items stand in the order REQ, AVER, CC, CR, DEVID, MACHINE_ID, PVER,
         // PHVER, SDT, counted from 0. The cases below that use an index depend on this order.
         std::string cc = r[2].second;
         std::transform(cc.begin(), cc.end(), cc.begin(), [](char c) { return std::tolower(c); });
         replace(r, "CC", cc);
         return Framed(JoinRequest(r));
       },
       "CC: expected 32 upper-case hex digits"},
      {"answer under another key",
       [&](Request& r) {
         // The length and the case are right, so the comparison with the computed answer is what
         // has to catch it.
         replace(r, "CR", std::string(32, 'A'));
         return Framed(JoinRequest(r));
       },
       "CR: expected"},
      {"empty answer to an even challenge",
       [&](Request& r) {
         // An empty answer is right for a challenge with an odd number of digits. This one has 32,
         // so the simulator must not let the empty text pass.
         replace(r, "CR", "");
         return Framed(JoinRequest(r));
       },
       "CR: expected"},
      {"other device",
       [&](Request& r) {
         replace(r, "DEVID", "DEV-0043");
         return Framed(JoinRequest(r));
       },
       "DEVID: expected \"DEV-0042\""},
      {"no machine id",
       [&](Request& r) {
         replace(r, "MACHINE_ID", "");
         return Framed(JoinRequest(r));
       },
       "MACHINE_ID: expected \"BACKOFFICE-7\""},
      {"protocol version",
       [&](Request& r) {
         replace(r, "PVER", "2");
         return Framed(JoinRequest(r));
       },
       "PVER: expected \"3\""},
      {"phone version",
       [&](Request& r) {
         // The version is compared as text: "01" equals 1 as a number but is still a mismatch.
         replace(r, "PHVER", "01");
         return Framed(JoinRequest(r));
       },
       "PHVER: expected \"1\""},
      {"send time with separators",
       [&](Request& r) {
         replace(r, "SDT", "2026-12-19 06:00");
         return Framed(JoinRequest(r));
       },
       "SDT: expected fourteen digits"},
      {"send time not a date",
       [&](Request& r) {
         // Fourteen digits, so the first check on the time passes; month 13 and day 32 then fail
         // as a date.
         replace(r, "SDT", "20261332000000");
         return Framed(JoinRequest(r));
       },
       "SDT: not a valid date"},
      {"send time hours away",
       [&](Request& r) {
         // A real date in the right form, so what remains to fail is its distance from the present
         // time.
         replace(r, "SDT", "20200101000000");
         return Framed(JoinRequest(r));
       },
       "SDT: \"20200101000000\" is"},
      {"items out of order",
       [&](Request& r) {
         // Indexes 5 and 6 are MACHINE_ID and PVER. Their values stay right, so the order alone is
         // at fault.
         std::swap(r[5], r[6]);
         return Framed(JoinRequest(r));
       },
       "items: expected REQ,AVER,CC,CR,DEVID,MACHINE_ID,PVER,PHVER,SDT, got "
       "REQ,AVER,CC,CR,DEVID,PVER,MACHINE_ID,PHVER,SDT"},
      {"an item left out",
       [&](Request& r) {
         // Index 7 is PHVER, which leaves eight items where nine are expected.
         r.erase(r.begin() + 7);
         return Framed(JoinRequest(r));
       },
       "items: expected"},
      {"last item without FS",
       [&](Request& r) {
         std::string payload = JoinRequest(r);
         // The FS is taken off before framing, so the header gives the shortened length and the
         // message still arrives whole. Cutting after framing would be a framing error instead.
         payload.pop_back();
         return Framed(payload);
       },
       "items: the last item is not ended by FS"},
      {"length line in other case",
       [&](Request& r) {
         const std::string payload = JoinRequest(r);
         // The length and the payload are right here and in the two cases below; the header alone
         // differs, by its case, by an additional line or by its line ends.
         return "content-length: " + std::to_string(payload.size()) + "\r\n\r\n" + payload;
       },
       "framing:"},
      {"a second header line",
       [&](Request& r) {
         const std::string payload = JoinRequest(r);
         return "Content-Length: " + std::to_string(payload.size()) + "\r\nHost: portal\r\n\r\n" + payload;
       },
       "framing:"},
      {"bare line feeds",
       [&](Request& r) {
         const std::string payload = JoinRequest(r);
         return "Content-Length: " + std::to_string(payload.size()) + "\n\n" + payload;
       },
       "framing:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // A new simulator per case starts with an empty record, which OnlyExchange counts on.
    auto simulator = m_bed.StartSimulator();
    CPortalTestClient client(m_bed);
    SendRequest(client, *simulator, c.edit);
    auto reply = client.Receive(10000);
    ASSERT_TRUE(reply);
    const std::vector<CReplyItem> items = SplitReply(reply->second);
    EXPECT_EQ(FindItem(items, "3"), nullptr);  // no parameters for a refused request
    const CReplyItem* error = FindItem(items, "510");
    ASSERT_NE(error, nullptr);
    ASSERT_EQ(error->fields.size(), 5u);
    // The client hands the portal's own text back, so the check of the outcome below proves that
    // the text made the whole round trip.
    ASSERT_TRUE(client.Send("Error(VORN): " + error->fields[4]));
    client.Disconnect();

    const CPortalExchange exchange = OnlyExchange(*simulator);
    ASSERT_FALSE(exchange.mismatches.empty());
    // A prefix test: the rest of the mismatch can hold what was received, which for some cases
    // changes from run to run.
    EXPECT_EQ(exchange.mismatches.front().rfind(c.mismatch, 0), 0u) << exchange.mismatches.front();
    // Only the first mismatch goes to the client, even if more were recorded.
    EXPECT_EQ(error->fields[4], "Request refused: " + exchange.mismatches.front());
    EXPECT_EQ(exchange.Outcome(), "Error(VORN): " + error->fields[4]);
  }
}

TEST_F(PortalSimulatorTest, BadRepliesOnRequest) {
  struct Case {
    CPortalFault fault;
    // Checks the reply items; expectedAnswer is the right answer to the client's challenge.
    std::function<void(const std::vector<CReplyItem>&, const std::string& expectedAnswer)> check;
  };
  // A missing item or field gives "<absent>", which none of the expected texts equals, so the case
  // fails with a readable message instead of a null access.
  auto field = [](const std::vector<CReplyItem>& items, const std::string& key, size_t index) {
    const CReplyItem* item = FindItem(items, key);
    return item && item->fields.size() > index ? item->fields[index] : std::string("<absent>");
  };
  // The members of a fault are its kind, the parameter it touches, the bad value to send and the
  // error text; those left out take their defaults. For example, "thirteen char" has 13 characters
  // where parameter 10 allows 12, and the wrong longest length turns 300 into 301.
  const Case cases[] = {
      {{EPortalFault::WrongItemCount, 4},
       [&](auto& items, auto&) {
         // The parameter is left out altogether, so one item fewer than the usual 23 arrives.
         EXPECT_EQ(items.size(), 22u);  // 21 parameters and the answer
         EXPECT_EQ(FindItem(items, "4"), nullptr);
       }},
      {{EPortalFault::WrongTypeCode, 3}, [&](auto& items, auto&) { EXPECT_EQ(field(items, "3", 1), "AN1"); }},
      {{EPortalFault::WrongTypeCode, 1}, [&](auto& items, auto&) { EXPECT_EQ(field(items, "1", 1), "NS1"); }},
      {{EPortalFault::WrongMinLength, 3}, [&](auto& items, auto&) { EXPECT_EQ(field(items, "3", 2), "5"); }},
      {{EPortalFault::WrongMaxLength, 21}, [&](auto& items, auto&) { EXPECT_EQ(field(items, "21", 3), "301"); }},
      {{EPortalFault::BadValue, 3}, [&](auto& items, auto&) { EXPECT_EQ(field(items, "3", 4), "111x"); }},
      {{EPortalFault::BadValue, 10, "thirteen char"},
       [&](auto& items, auto&) { EXPECT_EQ(field(items, "10", 4), "thirteen char"); }},
      {{EPortalFault::BadValue, 12}, [&](auto& items, auto&) { EXPECT_EQ(field(items, "12", 4), "y"); }},
      {{EPortalFault::WrongChallengeAnswer},
       [&](auto& items, const std::string& expected) {
         const std::string answer = field(items, "500", 4);
         EXPECT_NE(answer, expected);
         EXPECT_EQ(answer.size(), expected.size());
         // The wrong answer differs in its first character alone. Its length and its other digits
         // are right, so a client that checks no more than the form would accept it.
         EXPECT_EQ(answer.substr(1), expected.substr(1));
       }},
      {{EPortalFault::LowerCaseAnswer},
       [&](auto& items, const std::string& expected) {
         std::string lower = expected;
         std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return std::tolower(c); });
         EXPECT_EQ(field(items, "500", 4), lower);
       }},
      {{EPortalFault::PortalError, 3, "", "Terminal suspended"},
       [&](auto& items, const std::string& expected) {
         EXPECT_EQ(field(items, "510", 4), "Terminal suspended");
         EXPECT_EQ(field(items, "500", 4), expected);
         // The error is added to a full reply and does not replace it: 22 parameters, the answer
         // and item 510.
         EXPECT_EQ(items.size(), 24u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(portalsim::FaultName(c.fault.kind)) + " " + std::to_string(c.fault.parameter));
    auto simulator = m_bed.StartSimulator();
    // The fault must be set before the client connects, because a connection takes the settings in
    // force when it begins.
    simulator->SetFault(c.fault);
    CPortalTestClient client(m_bed);
    SendRequest(client, *simulator);
    auto reply = client.Receive(10000);
    ASSERT_TRUE(reply);
    // The expected answer comes from the client, since it depends on the challenge that this
    // client sent.
    c.check(SplitReply(reply->second), client.ExpectedAnswer());
    ASSERT_TRUE(client.Send("outcome"));
    client.Disconnect();
    const CPortalExchange exchange = OnlyExchange(*simulator);
    // The client did nothing wrong in these cases, so a fault in the reply must not be booked as a
    // mismatch of the request.
    EXPECT_TRUE(exchange.mismatches.empty()) << exchange.mismatches.front();
    EXPECT_EQ(exchange.Outcome(), "outcome");
  }
}

TEST_F(PortalSimulatorTest, EmptyAndOddChallengesEmptyAndHeaderlessReplies) {
  {
    auto simulator = m_bed.StartSimulator();
    simulator->SetFault({EPortalFault::OddChallenge});
    CPortalTestClient client(m_bed);
    SendRequest(client, *simulator);  // an odd challenge is answered with an empty CR
    EXPECT_EQ(m_challenge.size(), 31u);
    auto reply = client.Receive(10000);
    ASSERT_TRUE(reply);
    EXPECT_EQ(FindItem(SplitReply(reply->second), "510"), nullptr);
    client.Disconnect();
    const CPortalExchange exchange = OnlyExchange(*simulator);
    EXPECT_EQ(exchange.RequestItem("CR"), "");
    // An empty CR is the right answer to 31 digits, so it is not recorded as a mismatch, unlike
    // the same empty CR after an even challenge.
    EXPECT_TRUE(exchange.mismatches.empty()) << exchange.mismatches.front();
  }
  {
    auto simulator = m_bed.StartSimulator();
    simulator->SetFault({EPortalFault::EmptyChallenge});
    CPortalTestClient client(m_bed);
    ASSERT_TRUE(client.Connect(simulator->Port()));
    auto challenge = client.Receive(10000);
    ASSERT_TRUE(challenge);
    EXPECT_EQ(challenge->first, "Content-Length: 0\r\n\r\n");
    EXPECT_EQ(challenge->second, "");
    // The client's complaint quotes the header it got in URL form: %3a is the colon, + the blank
    // and %0d%0a a line end.
    ASSERT_TRUE(client.Send("Unable to Parse 1 - Content-Length%3a+0%0d%0a%0d%0a"));
    client.Disconnect();
    const CPortalExchange exchange = OnlyExchange(*simulator);
    // This message arrives where a request would be, but after an empty challenge it is not
    // checked as one and counts as the outcome.
    EXPECT_FALSE(exchange.requestChecked);
    EXPECT_EQ(exchange.Outcome(), "Unable to Parse 1 - Content-Length%3a+0%0d%0a%0d%0a");
  }
  {
    auto simulator = m_bed.StartSimulator();
    simulator->SetFault({EPortalFault::EmptyReply});
    CPortalTestClient client(m_bed);
    SendRequest(client, *simulator);
    auto reply = client.Receive(10000);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->first, "Content-Length: 0\r\n\r\n");
    EXPECT_EQ(reply->second, "");
  }
  {
    portalsim::CPortalSimOptions options = CPortalTestBed::Options();
    options.messageWaitMs = 500;  // the portal leaves soon after its reply, which ends the client's wait
    auto simulator = m_bed.StartSimulator(options);
    simulator->SetFault({EPortalFault::HeaderlessReply});
    simulator->SetValue(10, "pass10");
    CPortalTestClient client(m_bed);
    SendRequest(client, *simulator);
    std::string partial;
    // Without a length the client cannot tell where the message ends, so Receive fails and hands
    // over what had arrived through its last argument.
    EXPECT_FALSE(client.Receive(10000, &partial));
    client.Disconnect();
    const CPortalExchange exchange = OnlyExchange(*simulator);
    // The blank line that ends a header is still sent, followed by the payload; the length line
    // alone is missing.
    EXPECT_EQ(partial, "\r\n" + exchange.replyPayload);
    EXPECT_NE(exchange.replyPayload.find("10=ORVO CLIENT/SERVER PASSWORD|AN2|0|12|pass10\x1C"), std::string::npos);
  }
}

TEST_F(PortalSimulatorTest, CutAndSilentPortals) {
  // Waits that are meant to run out are kept short; the portal listens until the client leaves.
  constexpr int kShortWait = 300;
  // The flags tell what the client sees for a fault: a challenge or not, the beginning of a reply
  // or not, and a closed or a silent connection at the end.
  struct Case {
    EPortalFault fault;
    bool challengeComes;
    bool replyBegins;  // part of the reply arrives
    bool cut;          // the portal closes the connection (else it stays silent)
  };
  const Case cases[] = {
      {EPortalFault::CutBeforeChallenge, false, false, true},
      {EPortalFault::SilentBeforeChallenge, false, false, false},
      {EPortalFault::CutBeforeReply, true, false, true},
      {EPortalFault::SilentBeforeReply, true, false, false},
      {EPortalFault::CutInsideReply, true, true, true},
      {EPortalFault::SilentInsideReply, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(portalsim::FaultName(c.fault));
    auto simulator = m_bed.StartSimulator();
    simulator->SetFault({c.fault});
    CPortalTestClient client(m_bed);
    ASSERT_TRUE(client.Connect(simulator->Port())) << client.LastError();
    std::string partial;
    if (c.challengeComes) {
      auto challenge = client.Receive(10000);
      ASSERT_TRUE(challenge);
      ASSERT_TRUE(client.Send(JoinRequest(client.GoodRequest(challenge->second))));
    }
    // A cut ends the wait at once (the channel reports the peer gone like a time-out).
    EXPECT_FALSE(client.Receive(c.cut ? 10000 : kShortWait, &partial));
    // Receive has failed in all six cases; what differs is how much came before it gave up. A
    // reply broken off inside has its length line and at least its first parameter, yet less than
    // the length promises.
    if (c.replyBegins) {
      EXPECT_EQ(partial.rfind("Content-Length: ", 0), 0u) << partial;
      EXPECT_NE(partial.find("\r\n\r\n0=NUMPARMS|"), std::string::npos);
    } else {
      EXPECT_EQ(partial, "");
    }
    if (!c.cut) {
      // What the client sends then is on record: twice the same text when the challenge never came.
      ASSERT_TRUE(client.Send("Wait Failed"));
      if (!c.challengeComes) {
        // The first text takes the place of the request that was never made and the second is the
        // closing word, so the count below is 2 here too.
        ASSERT_TRUE(client.Send("Wait Failed"));
      }
    }
    client.Disconnect();
    const CPortalExchange exchange = OnlyExchange(*simulator);
    // A text received without a challenge having been sent is recorded but not checked as a
    // request, so it brings no mismatches either.
    EXPECT_EQ(exchange.requestChecked, c.challengeComes);
    EXPECT_TRUE(exchange.mismatches.empty()) << exchange.mismatches.front();
    EXPECT_EQ(exchange.Outcome(), c.cut ? "" : "Wait Failed");
    // A cut leaves the request alone on record, or nothing if the challenge never came. A silent
    // portal goes on listening and holds two messages: request and outcome, or the same text
    // twice.
    EXPECT_EQ(exchange.received.size(), c.cut ? (c.challengeComes ? 1u : 0u) : 2u);
  }
}

TEST_F(PortalSimulatorTest, RepliesInSmallRecordsWithExtraItemsAndWithoutTheLastFs) {
  portalsim::CPortalSimOptions options = CPortalTestBed::Options();
  // At 7 bytes a record, the 32 digits of the challenge need at least five records, and the client
  // has to join them before it can answer.
  options.recordSize = 7;
  options.omitFinalFs = true;
  // One additional item is well formed and the other has no equals sign. Both must be sent exactly
  // as given.
  options.extraItems = std::string("99=x|NS1|1|2|5\x1C") + "no equals sign";
  auto simulator = m_bed.StartSimulator(options);
  CPortalTestClient client(m_bed);
  SendRequest(client, *simulator);
  EXPECT_EQ(m_challenge.size(), 32u);  // put together from several records
  auto reply = client.Receive(10000);
  ASSERT_TRUE(reply);
  // The FS and "99" are kept in separate literals, because 9 is a hex digit and "\x1C99" would be
  // read as one long escape. The FS after the answer is present here, since more items follow it.
  const std::string suffix = "|" + client.ExpectedAnswer() + "\x1C" + "99=x|NS1|1|2|5\x1C" + "no equals sign";
  ASSERT_GE(reply->second.size(), suffix.size());
  EXPECT_EQ(reply->second.substr(reply->second.size() - suffix.size()), suffix);

  // Without extra items, the FS after the answer is the one left off.
  options.extraItems.clear();
  simulator = m_bed.StartSimulator(options);
  CPortalTestClient second(m_bed);
  SendRequest(second, *simulator);
  reply = second.Receive(10000);
  ASSERT_TRUE(reply);
  // 33 characters are the bar and the 32 digits of the answer. A final FS would move this window
  // by one and the comparison would fail.
  EXPECT_EQ(reply->second.substr(reply->second.size() - 33), "|" + second.ExpectedAnswer());
}

TEST_F(PortalSimulatorTest, ValuesAndFaultsTakeEffectFromTheNextConnection) {
  auto simulator = m_bed.StartSimulator();
  // Both rounds use the same running simulator, so the second one shows that a change replaces
  // what the first connection was given.
  for (const std::string value : {"0007", "0008"}) {
    simulator->SetValue(3, value);
    // The first round sets None and the second an error, so the check on item 510 is made for both
    // its absence and its presence.
    simulator->SetFault({value == "0008" ? EPortalFault::PortalError : EPortalFault::None});
    CPortalTestClient client(m_bed);
    SendRequest(client, *simulator);
    auto reply = client.Receive(10000);
    ASSERT_TRUE(reply);
    const std::vector<CReplyItem> items = SplitReply(reply->second);
    ASSERT_NE(FindItem(items, "3"), nullptr);
    // The parameters are sent in the error round as well, so the new value can be checked in both
    // rounds.
    EXPECT_EQ(FindItem(items, "3")->fields[4], value);
    EXPECT_EQ(FindItem(items, "510") != nullptr, value == "0008");
  }
}

}  // namespace
