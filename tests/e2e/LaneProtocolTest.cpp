// The lane protocol end to end: real sockets on 127.0.0.1, the real lane server stack with its
// crypto service, parameter store, queues, reversal worker and ValueLink worker, the lane client
// on the lane-side crypto, and the Datawire simulator with the host emulator behind it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "comms/datawire/ValueLinkProcessor.h"
#include "core/CryptoService.h"
#include "core/TextHelpers.h"
#include "engine/TranQueue.h"
#include "platform/Event.h"
#include "platform/Files.h"
#include "posserver/PosClientSession.h"
#include "posserver/PosServer.h"
#include "tests/e2e/LaneServerEnvironment.h"
#include "tests/platform/CryptoTestKey.h"

namespace {

using e2e::CLaneServerEnvironment;
using e2e::kWaitMs;
using e2e::LoggedInLane;
using e2e::SalePairs;
using e2e::WaitUntil;
using laneclient::CCmdResult;
using laneclient::CLaneClient;
using laneclient::CLaneFrame;
using laneclient::ElementValue;

dwsim::CDatawireSim& Sim() { return CLaneServerEnvironment::Get().Sim(); }

// A hold keeps an exchange at the simulator until Release is called, so a test can act while the
// transaction is still in flight.
dwsim::CFault Held() {
  dwsim::CFault fault;
  fault.hold = true;
  return fault;
}

// Both queues count as busy: a record that has left the transaction queue may still have a
// reversal waiting in the other one.
bool QueuesEmpty() { return g_TranQueue.GetCount() == 0 && g_ReversalQueue.GetCount() == 0; }

// Reads one frame and parses it as a command response. Kind '0' is a clear frame, such as an
// acknowledgement or a server error, and '2' an encrypted reply. Failures are reported with EXPECT
// because the function returns a value, so after a failed read the caller goes on with a result
// that may be empty.
CCmdResult ReadCmd(CLaneClient& lane, char expectedKind = '0') {
  CLaneFrame frame;
  CCmdResult result;
  EXPECT_TRUE(lane.ReadFrame(&frame)) << "no frame";
  EXPECT_EQ(frame.kind, expectedKind) << laneclient::Printable(frame.text);
  EXPECT_TRUE(laneclient::ParseCmdResponse(frame.text, &result)) << laneclient::Printable(frame.text);
  return result;
}

// A fresh lane session for every test: the host approves, no password is asked.
class LaneProtocol : public ::testing::Test {
protected:
  // The simulator, the server and its parameters are shared by the whole test program, so each
  // test first puts them back to a known state. The wait for empty queues matters because the
  // acknowledgement text holds a queue count: a record left by an earlier test would turn an
  // expected "Queued:045:000" into "Queued:045:001".
  void SetUp() override {
    Sim().ClearFaults();
    Sim().Host().Approve();
    e2e::SetPasswordParameters("N", "");
    ASSERT_TRUE(WaitUntil(QueuesEmpty));
  }
  // Releasing held exchanges lets their records finish, which the next SetUp waits for. The reply
  // hook is global and would otherwise go on changing records in later tests.
  void TearDown() override {
    Sim().Release();
    Sim().ClearFaults();
    Sim().Host().Approve();
    valuelink::SetReplyHookForTest(nullptr);
  }

  // Leaves the greeting unread and the login unsent, so a test can send a login of its own making.
  // LoggedInLane does the whole sequence.
  std::unique_ptr<CLaneClient> Connected() {
    auto lane = std::make_unique<CLaneClient>();
    lane->SetTimeoutMs(kWaitMs);
    std::string error;
    EXPECT_TRUE(lane->Connect("127.0.0.1", static_cast<uint16_t>(CLaneServerEnvironment::Get().Port()), &error));
    return lane;
  }
};

// Each case logs in on a new connection because a refused login ends the session. The login text
// is built by a function, not stored in the table, since it can only be made once that
// connection's greeting has been read.
TEST_F(LaneProtocol, LoginRepliesByWhatTheLaneSends) {
  struct Case {
    const char* why;
    std::string usePassword, password;
    std::function<std::string(CLaneClient&)> login;
    int code;
    std::string text;
  } cases[] = {
      {"the right answer and no password asked", "N", "",
       [](CLaneClient& l) { return l.LoginText(e2e::LaneSecrets(), "0A0B"); }, 2000, "Login Verified."},
      {"an answer under another pass phrase", "N", "",
       [](CLaneClient& l) {
         // Only the pass phrase differs. The two add values stay right, so the refusal comes from
         // the pass phrase alone.
         laneclient::CLaneSecrets other = e2e::LaneSecrets();
         other.passPhrase = "not the lane pass phrase";
         return l.LoginText(other, "0A0B");
       },
       2010, "Password Failed!(Challenge/Response) -- Disconnecting."},
      {"the right password", "Y", "Pw1234",
       [](CLaneClient& l) {
         // LaneSecrets leaves the password unset, so the right one is put in here. The next case
         // sends the unset one and is refused with 2009.
         laneclient::CLaneSecrets s = e2e::LaneSecrets();
         s.password = "Pw1234";
         return l.LoginText(s, "0A0B");
       },
       2000, "Login Verified."},
      {"a wrong password", "Y", "Pw1234", [](CLaneClient& l) { return l.LoginText(e2e::LaneSecrets(), "0A0B"); }, 2009,
       "Password Failed!(Client/Server) -- Disconnecting."},
      {"no nonce", "N", "",
       [](CLaneClient& l) {
         // Cutting at DC1 also removes the closing ETX, which has to be put back or the server
         // would go on waiting for the end of the message.
         std::string text = l.LoginText(e2e::LaneSecrets(), "");
         return text.substr(0, text.find(DC1)) + ETX;
       },
       2020, "Requires QVTClientX Upgrade to 3.xx or Above. - Failed! -- Disconnecting."},
      {"a login text of more than a few KiB", "N", "",
       [](CLaneClient& l) { return std::string(8000, 'x') + l.LoginText(e2e::LaneSecrets(), "0A0B"); }, 2002,
       "Login Failed! -- Disconnecting."},
  };
  for (const Case& c : cases) {
    // The parameters are stored before the lane connects, so they are in force for the whole of
    // its login.
    e2e::SetPasswordParameters(c.usePassword, c.password);
    auto lane = Connected();
    std::string error;
    ASSERT_TRUE(lane->ReadGreeting(&error)) << error;
    ASSERT_TRUE(lane->SendRaw(c.login(*lane)));
    CCmdResult result = ReadCmd(*lane);
    EXPECT_EQ(result.code, c.code) << c.why;
    // Only the beginning of the reply text is compared, so the server may add more after it.
    EXPECT_EQ(result.text.substr(0, c.text.size()), c.text) << c.why;
    EXPECT_EQ(result.status, c.code == 2000 ? "Success" : "Error") << c.why;
    // Code 2000 keeps the session open. After each of the other codes the server itself must close
    // the connection.
    if (c.code != 2000) {
      EXPECT_TRUE(lane->WaitForClose()) << c.why;
    }
  }
}

TEST_F(LaneProtocol, ASaleIsAcknowledgedQueuedAndAnsweredEncrypted) {
  auto lane = LoggedInLane();
  std::string error;
  ASSERT_TRUE(lane->SendRequest("LANE7", SalePairs(), &error)) << error;
  CCmdResult ack = ReadCmd(*lane);
  EXPECT_EQ(ack.code, 0);
  EXPECT_EQ(ack.status, "Success");
  // The last three digits count the records already queued when this one arrived, so the first
  // request on an idle server gets 000.
  EXPECT_EQ(ack.text, "Queued:045:000");
  EXPECT_EQ(ack.userTrace, "LANE7");

  // A request is answered twice: first the clear acknowledgement from the server, then this
  // encrypted reply with the outcome from the host. They have to be read in that order.
  CLaneFrame reply;
  ASSERT_TRUE(lane->ReadFrame(&reply));
  ASSERT_EQ(reply.kind, '2');
  CCmdResult result;
  ASSERT_TRUE(laneclient::ParseCmdResponse(reply.text, &result)) << reply.text;
  EXPECT_EQ(result.origin, "Processor");
  EXPECT_EQ(result.status, "Approved");
  EXPECT_EQ(result.userTrace, "LANE7");
  // The account number comes back with only its last four digits: 6006491234567890 becomes twelve
  // X and 7890.
  EXPECT_EQ(ElementValue(reply.text, "AcctNo"), "XXXXXXXXXXXX7890");
  EXPECT_EQ(ElementValue(reply.text, "TranCode"), "Sale");
  // The emulator's balance is read after the reply has arrived, so the Sale is already taken off
  // it and both sides show the same figure.
  EXPECT_EQ(ElementValue(reply.text, "Balance"), e2e::Amount(Sim().Host().Balance(e2e::kCard)));
  EXPECT_EQ(ElementValue(reply.text, "CaptureStatus"), "Captured");
  EXPECT_FALSE(ElementValue(reply.text, "AuthCode").empty());
  EXPECT_TRUE(WaitUntil(QueuesEmpty));  // delivered and purged
}

// All cases run on one logged-in lane, which also shows that a refused request does not end the
// session. They differ from a good request in one point each, so the code in the reply belongs to
// that point.
TEST_F(LaneProtocol, EveryRefusalOfTheEnvelopeAndTheFieldsReachesTheLane) {
  auto lane = LoggedInLane();
  std::string error;
  const std::string good = lane->BuildRequest("H", SalePairs(), &error);
  // Skips the separator and the one type character behind it. With "H" as header the separator is
  // at index 1 and the type at 2, so the rest starts at 3 and the cases below can put another type
  // in front of it.
  const std::string afterType = good.substr(good.find(FS) + 2);
  struct Case {
    std::string message;  // a raw message, or empty to send the pairs below
    // An empty value removes the pair, which gives the "Missing" replies; a wrong value gives the
    // "Invalid Field" ones. Purchase shows two separate checks: "1.5" fails on its format, while
    // "0.00" is well formed and fails later as an amount.
    laneclient::CPairs changes;
    int code;
    std::string text;
  } cases[] = {
      {std::string("no separators") + ETX, {}, 4010, "Unrecognized Request Format."},
      {std::string("H") + FS + "0" + afterType, {}, 4005, "Clear Text Request NOT supported."},
      {std::string("H") + FS + "1" + afterType, {}, 4006, "Old Client NOT Supported"},
      {std::string("H") + FS + "E" + afterType, {}, 4004, "Weak Encryption Request NOT supported."},
      {std::string("H") + FS + "2" + STX + "00FF" + ETX, {}, 4011, "Error occured while decrypting request."},
      {"", {{"TStream", ""}}, 4019, "TStream Type Missing."},
      {"", {{"TStream", "Admin"}}, 100221, "Invalid Field - TStream Type."},
      {"", {{"MerchantID", ""}}, 4018, "Merchant ID Missing."},
      {"", {{"TranType", "Credit"}}, 100201, "Invalid Field - Transaction Type"},
      {"", {{"InvoiceNo", ""}}, 4022, "Invoice Number Missing."},
      {"", {{"RefNo", ""}}, 4023, "Reference Number Missing."},
      {"", {{"TranCode", "sale"}}, 100219, "Invalid Field - Invalid TranCode."},
      {"", {{"AcctNo", "123"}}, 100204, "Invalid Field - Account Number"},
      {"", {{"ExpDate", "123"}}, 100205, "Invalid Field - Expiration Date"},
      {"", {{"Purchase", "1.5"}}, 100211, "Invalid Field - Purchase Amount"},
      {"", {{"Purchase", "0.00"}}, 100208, "Invalid Field - Auth Amount"},
      {"", {{"TranCode", "VoidSale"}}, 100206, "Invalid Field - Auth Code"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.message.empty() ? lane->SendRequest("H", SalePairs(c.changes), &error) : lane->SendRaw(c.message));
    CCmdResult result = ReadCmd(*lane);
    EXPECT_EQ(result.code, c.code) << c.text;
    EXPECT_EQ(result.text, c.text);
    EXPECT_EQ(result.status, "Error") << c.text;
    // The origin tells a refusal by the server itself from an answer of the host, which carries
    // "Processor".
    EXPECT_EQ(result.origin, "Server") << c.text;
  }
  EXPECT_EQ(g_TranQueue.GetCount(), 0);  // nothing refused was queued
}

TEST_F(LaneProtocol, TwoRequestsInOnePacketAndOneOverSeveralPackets) {
  // Held transactions keep their records in the queue. Without the hold the first request could be
  // finished and purged before the second is counted, and the second acknowledgement would not
  // reliably say 001.
  Sim().SetFault(dwsim::EKind::Transaction, Held());
  auto lane = LoggedInLane();
  std::string error;
  const std::string first = lane->BuildRequest("ONE", SalePairs(), &error);
  const std::string second = lane->BuildRequest("TWO", SalePairs({{"TranCode", "Balance"}}), &error);
  // Both envelopes go out in one send, so the server has to split them at the ETX and acknowledge
  // each of them in turn.
  ASSERT_TRUE(lane->SendRaw(first + second));
  CCmdResult a = ReadCmd(*lane);
  CCmdResult b = ReadCmd(*lane);
  EXPECT_EQ(a.userTrace, "ONE");
  EXPECT_EQ(a.text, "Queued:045:000");
  EXPECT_EQ(b.userTrace, "TWO");
  EXPECT_EQ(b.text, "Queued:045:001");  // counts the first, taken before the second is added

  const std::string third = lane->BuildRequest("THREE", SalePairs(), &error);
  // Sends pieces of 97 bytes with a shorter last one: 300 bytes would go as 97, 97, 97 and 9. No
  // acknowledgement can come before the piece with the ETX.
  for (size_t at = 0; at < third.size(); at += 97) ASSERT_TRUE(lane->SendRaw(third.substr(at, 97)));
  CCmdResult c = ReadCmd(*lane);
  EXPECT_EQ(c.userTrace, "THREE");
  // All three must be held before the fault is cleared, otherwise a late one would pass straight
  // through and the count would never reach three. Clearing before releasing makes sure nothing
  // that follows is held again.
  ASSERT_TRUE(Sim().WaitForHeld(3, kWaitMs));
  Sim().ClearFaults();
  Sim().Release();
  // Only the kind is checked, because nothing here fixes which of the three released transactions
  // is answered first.
  for (int i = 0; i < 3; ++i) {
    CLaneFrame reply;
    ASSERT_TRUE(lane->ReadFrame(&reply));
    EXPECT_EQ(reply.kind, '2');
  }
}

TEST_F(LaneProtocol, ACancelMarkerCancelsTheLanesNewRecordsWithoutAnAcknowledgement) {
  auto lane = LoggedInLane();
  std::string error;
  // The records wait as new until the cancel marker is queued too.
  CValueLinkProcessor& processor = CLaneServerEnvironment::Get().Stack().Processor();
  // With the worker stopped nothing picks up the Sale, so it is still new and can be cancelled
  // when the marker arrives.
  processor.Stop();
  ASSERT_TRUE(lane->SendRequest("KEEP", SalePairs(), &error));
  EXPECT_EQ(ReadCmd(*lane).text, "Queued:045:000");
  ASSERT_TRUE(lane->SendCancel("STOP", &error));
  // The marker is not acknowledged, so the queue count is the only sign that the server has taken
  // it. Starting the worker earlier could let the Sale go to the host.
  ASSERT_TRUE(WaitUntil([] { return g_TranQueue.GetCount() == 2; }));
  ASSERT_TRUE(processor.Start()) << processor.GetLastError();
  // The next frame after the acknowledgement is already the abort for KEEP, in clear; nothing for
  // STOP comes before it.
  CCmdResult cancelled = ReadCmd(*lane);
  EXPECT_EQ(cancelled.code, 1010);
  EXPECT_EQ(cancelled.text, "User Abort.");
  EXPECT_EQ(cancelled.userTrace, "KEEP");
  EXPECT_TRUE(WaitUntil(QueuesEmpty));  // the marker is purged without a reply
}

// None of these outcomes may cause a reversal: the two faults stop the transaction before the
// host, and a declined Sale has taken nothing from the card.
TEST_F(LaneProtocol, TransportFailuresAndDeclinesComeBackAsErrorsAndDeclines) {
  auto lane = LoggedInLane();
  std::string error;
  dwsim::CFault refused;  // the host was never reached
  refused.type = dwsim::EFault::ReturnCode;
  refused.code = 50202;
  refused.reachHost = false;
  dwsim::CFault denied;
  denied.type = dwsim::EFault::DwStatus;
  denied.text = "AccessDenied";
  denied.reachHost = false;
  // Code 0 marks the case where the host declines; its fault is left empty and is not used. The
  // other cases queue their fault for the transaction.
  struct Case {
    const char* invoice;
    dwsim::CFault fault;
    int code;
    std::string status;
  } cases[] = {{"1", refused, 4003, "Error"}, {"2", denied, 4003, "Error"}, {"3", {}, 0, "Declined"}};
  // The emulator counts reversals over the whole run, so the test compares with the count at its
  // start and not with zero.
  const size_t reversalsBefore = Sim().Host().CountOfType("0704");
  for (const Case& c : cases) {
    if (c.code == 0)
      Sim().Host().DeclineNext(1);
    else
      Sim().QueueFault(dwsim::EKind::Transaction, c.fault);
    ASSERT_TRUE(lane->SendRequest("H", SalePairs({{"InvoiceNo", c.invoice}}), &error));
    EXPECT_EQ(ReadCmd(*lane).code, 0);  // the acknowledgement
    CLaneFrame reply;
    ASSERT_TRUE(lane->ReadFrame(&reply));
    CCmdResult result;
    ASSERT_TRUE(laneclient::ParseCmdResponse(reply.text, &result));
    // A decline is a completed transaction and has code 0 like an approval. Only the status tells
    // them apart.
    EXPECT_EQ(result.code, c.code) << c.invoice;
    EXPECT_EQ(result.status, c.status) << c.invoice;
  }
  // A reversal would still be in its queue for a while after the reply, so the count is final only
  // once both queues are empty.
  EXPECT_TRUE(WaitUntil(QueuesEmpty));
  EXPECT_EQ(Sim().Host().CountOfType("0704"), reversalsBefore);
}

TEST_F(LaneProtocol, MessagesAreCutAt32767Bytes) {
  auto lane = LoggedInLane();
  std::string error;
  // A request of exactly 32767 bytes before its ETX is taken whole. Each Memo character adds
  // two hex digits to the payload, the header one character.
  const std::string shortest = lane->BuildRequest("BIG", SalePairs({{"Memo", "m"}}), &error);
  // The number of bytes still to add. The limit does not count the ETX, hence the size less one.
  const size_t missing = kMaxMessageBytes - (shortest.size() - 1);
  // Memo can only add an even number of bytes, so an odd remainder is taken by one more header
  // character. With 101 missing, "BIGG" adds 1 and 50 more Memo characters add 100; with 100
  // missing the header stays "BIG".
  const std::string header = missing % 2 == 1 ? "BIGG" : "BIG";
  std::string envelope = lane->BuildRequest(header, SalePairs({{"Memo", std::string(1 + missing / 2, 'm')}}), &error);
  // Guards the sum above: one byte less would not test the limit, and one more would be cut.
  ASSERT_EQ(envelope.size() - 1, kMaxMessageBytes);
  ASSERT_TRUE(lane->SendRaw(envelope));
  EXPECT_EQ(ReadCmd(*lane).text, "Queued:045:000");
  CLaneFrame reply;
  ASSERT_TRUE(lane->ReadFrame(&reply));
  EXPECT_EQ(reply.kind, '2');

  // Past 32767 bytes without ETX the collected bytes are handed on, the next byte is lost and
  // the rest starts a new message.
  ASSERT_TRUE(lane->SendRaw(std::string(kMaxMessageBytes, 'x') + "Y" + std::string(100, 'z') + ETX));
  CCmdResult first = ReadCmd(*lane);
  CCmdResult second = ReadCmd(*lane);
  EXPECT_EQ(first.code, 4010);
  EXPECT_EQ(first.userTrace, std::string(kMaxMessageBytes, 'x'));
  EXPECT_EQ(second.code, 4010);
  EXPECT_EQ(second.userTrace, std::string(100, 'z'));
}

TEST_F(LaneProtocol, TheLoggedRequestHasItsCardDataMasked) {
  auto lane = LoggedInLane();
  std::string error;
  // AcctNo is removed so that the card number reaches the server only inside the track data.
  ASSERT_TRUE(lane->SendRequest(
      "MASK",
      SalePairs(
          {{"AcctNo", ""}, {"Track2", "6006491234567890=251299912345"}, {"CVVData", "987"}, {"InvoiceNo", "MASKTEST"}}),
      &error));
  EXPECT_EQ(ReadCmd(*lane).code, 0);
  CLaneFrame reply;
  ASSERT_TRUE(lane->ReadFrame(&reply));
  // The card number keeps its last four digits and all twelve digits after the "=" are masked.
  const std::string expected = "Track2=XXXXXXXXXXXX7890=XXXXXXXXXXXX";
  std::string log;
  // The line may reach the file some time after the reply, so the folder is read again from the
  // start until it shows up. Passing the error code makes a folder that does not exist yet count
  // as empty instead of throwing.
  ASSERT_TRUE(WaitUntil([&] {
    log.clear();
    std::error_code ec;
    const std::string folder = CLaneServerEnvironment::Get().Folder().Path() + "/CORVANE_LOGS";
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
      auto content = platform::ReadWholeFile(entry.path().string());
      if (content) log += *content;
    }
    return log.find(expected) != std::string::npos;
  })) << "no masked request line in the log";
  // These checks mean something only now that the masked line has been found; before that a log
  // without the number could just be one not written yet. The folder serves the whole run, so
  // earlier tests' lines are searched too.
  EXPECT_EQ(log.find("6006491234567890"), std::string::npos);
  EXPECT_EQ(log.find("251299912345"), std::string::npos);
  EXPECT_NE(log.find("CVVData=XXX"), std::string::npos);
}

// A lane that sends its request in clear, without the encrypted envelope, has the whole
// message echoed in its error reply; the logged copy of that reply keeps no card data either.
TEST_F(LaneProtocol, AnEchoedClearRequestIsLoggedWithItsCardDataMasked) {
  auto lane = LoggedInLane();
  // A card number used by no other test here, so a match in the shared log can only come from this
  // message.
  const std::string track = "6006497654321098=261288812345";
  // The character after the first separator is read as the request type. Here it is the "T" of
  // TStream, which is not one of the known types, so the message is refused as unrecognized.
  ASSERT_TRUE(lane->SendRaw(std::string("CLEAR") + FS + "TStream=Transaction" + FS + "Track2=" + track + FS +
                            "AcctNo=6006497654321098" + ETX));
  CCmdResult result = ReadCmd(*lane);
  EXPECT_EQ(result.code, 4010);
  EXPECT_NE(result.userTrace.find(track), std::string::npos) << "the lane gets its own text back";
  std::string log;
  ASSERT_TRUE(WaitUntil([&] {
    log.clear();
    std::error_code ec;
    const std::string folder = CLaneServerEnvironment::Get().Folder().Path() + "/CORVANE_LOGS";
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
      auto content = platform::ReadWholeFile(entry.path().string());
      if (content) log += *content;
    }
    // Waits for the reply with its echo, not for the request, since the echo is what must be
    // masked.
    return log.find("<UserTraceData>CLEAR") != std::string::npos;
  })) << "no masked reply line in the log";
  EXPECT_EQ(log.find("6006497654321098"), std::string::npos);
  EXPECT_EQ(log.find("261288812345"), std::string::npos);
  // Shows that the track was logged in masked form and not simply left out.
  EXPECT_NE(log.find("Track2=XXXXXXXXXXXX1098="), std::string::npos);
}

// A Sale takes money, so it must be undone when the lane can't be told of it. A balance inquiry
// changes nothing and needs no reversal.
TEST_F(LaneProtocol, AnUndeliverableApprovedSaleIsReversedABalanceInquiryIsNot) {
  // Taken once for both cases. That works because the inquiry runs first and adds no reversal, so
  // the count still holds for the Sale.
  const size_t before = Sim().Host().CountOfType("0704");
  const int64_t balance = Sim().Host().Balance(e2e::kCard);
  struct Case {
    const char* tranCode;
    size_t reversals;
  } cases[] = {{"Balance", 0}, {"Sale", 1}};
  for (const Case& c : cases) {
    Sim().QueueFault(dwsim::EKind::Transaction, Held());
    auto lane = LoggedInLane();
    std::string error;
    ASSERT_TRUE(lane->SendRequest("GONE", SalePairs({{"TranCode", c.tranCode}}), &error));
    EXPECT_EQ(ReadCmd(*lane).code, 0);
    // The lane may close only once the transaction has reached the simulator; closing sooner would
    // test a request that never went out.
    ASSERT_TRUE(Sim().WaitForHeld(1, kWaitMs));
    lane->Close();  // the lane leaves before its approved reply is ready
    Sim().Release();
    // For the inquiry the count is reached at once, so the empty queues are the real wait. The
    // exact comparison below then catches a reversal too many.
    ASSERT_TRUE(WaitUntil([&] { return Sim().Host().CountOfType("0704") >= before + c.reversals && QueuesEmpty(); }))
        << c.tranCode;
    EXPECT_EQ(Sim().Host().CountOfType("0704"), before + c.reversals) << c.tranCode;
  }
  // The Sale was taken and given back once.
  EXPECT_EQ(Sim().Host().Balance(e2e::kCard), balance);
  // The last exchange of the run so far must be the reversal, and the host must have accepted it.
  const std::vector<hostemu::CHostExchange> exchanges = Sim().Host().Exchanges();
  ASSERT_FALSE(exchanges.empty());
  EXPECT_TRUE(exchanges.back().reversal);
  EXPECT_EQ(exchanges.back().responseCode, 0);
}

TEST_F(LaneProtocol, AnApprovedSaleWhoseReplyCannotBeEncryptedIsReversed) {
  // Only the server side can lose a record's session key; the hook does it for this one.
  valuelink::SetReplyHookForTest([](CRequest& record) {
    // Matching on the header limits the damage to this test's record. TearDown removes the hook.
    if (record.m_strEnvelopeHeader == "NOKEY") record.m_strSessionKey.clear();
  });
  const size_t before = Sim().Host().CountOfType("0704");
  const int64_t balance = Sim().Host().Balance(e2e::kCard);
  auto lane = LoggedInLane();
  std::string error;
  ASSERT_TRUE(lane->SendRequest("NOKEY", SalePairs(), &error));
  EXPECT_EQ(ReadCmd(*lane).code, 0);
  // Without a session key no encrypted frame can be made, so the second frame is also of kind '0',
  // the default of ReadCmd.
  CCmdResult result = ReadCmd(*lane);  // the clear error instead of the approved reply
  EXPECT_EQ(result.code, 4020);
  EXPECT_EQ(result.text, "Internal Server Error! Could Not Encrypt Response CALL PROVIDER.");
  EXPECT_EQ(result.userTrace, "NOKEY");
  ASSERT_TRUE(WaitUntil([&] { return Sim().Host().CountOfType("0704") == before + 1 && QueuesEmpty(); }));
  EXPECT_EQ(Sim().Host().Balance(e2e::kCard), balance);
}

TEST_F(LaneProtocol, TheLaneOverTheLimitIsRefusedAfterItsLogin) {
  std::vector<std::unique_ptr<CLaneClient>> lanes;
  // Each of these must log in with 2000, so the limit is reached exactly and the next lane is the
  // first one over it.
  for (int i = 0; i < kPosServerMaxConnections; ++i) lanes.push_back(LoggedInLane());
  auto over = Connected();
  std::string error;
  // A lane over the limit is still greeted. The refusal comes as the answer to its login, which is
  // otherwise correct.
  ASSERT_TRUE(over->ReadGreeting(&error)) << error;
  bool nonceOk = false;
  EXPECT_EQ(over->Login(e2e::LaneSecrets(), &nonceOk, &error), 2006);
  EXPECT_EQ(
      laneclient::Printable(over->LastFrameText()).find("REFUSED - Max Connections (Failed)") != std::string::npos,
      true);
  EXPECT_TRUE(over->WaitForClose());
  // Closes the sessions so that later tests find free connections.
  lanes.clear();
}

// Runs last: it stops the server under connected lanes, then starts it again.
// The key container's private half no longer matches its public half, though it still reads
// as a key pair: the start replaces it with a new pair, and a lane's Sale is then answered.
TEST_F(LaneProtocol, AContainerWhosePrivateKeyNoLongerMatchesIsReplacedAndALaneIsAnswered) {
  CLaneServerEnvironment& environment = CLaneServerEnvironment::Get();
  const std::string container = environment.Folder().File("keys/") + CCryptoService::kContainerName + ".key";
  const std::string damaged = cryptotest::MismatchedContainer(OSSL_PKEY_PARAM_RSA_D);
  ASSERT_FALSE(damaged.empty());
  // The stack must be down while the container is swapped, because the key pair is checked when it
  // starts.
  environment.Stack().Stop();
  ASSERT_TRUE(platform::ReplaceFileAtomically(container, damaged, 0600));
  std::string error;
  ASSERT_TRUE(environment.Restart(&error)) << error;
  // This shows only that the damaged text is gone. The login and the encrypted Sale below show
  // that the new pair works.
  EXPECT_NE(platform::ReadWholeFile(container).value_or(""), damaged) << "a new pair in its place";

  // Connects only after the restart, as the port is picked anew and has to be asked for again.
  auto lane = LoggedInLane();
  ASSERT_TRUE(lane->SendRequest("LANE8", SalePairs(), &error)) << error;
  EXPECT_EQ(ReadCmd(*lane).text, "Queued:045:000");
  EXPECT_EQ(ReadCmd(*lane, '2').status, "Approved") << "the reply under the lane's session key";
  EXPECT_TRUE(WaitUntil(QueuesEmpty));
}

// Leaves the server running again at the end, since the environment is shared and its other users
// expect a started stack.
TEST_F(LaneProtocol, ZShutdownWithLanesConnectedSaysGoingOfflineAndEndsEverySession) {
  std::vector<std::unique_ptr<CLaneClient>> lanes;
  for (int i = 0; i < 5; ++i) lanes.push_back(LoggedInLane());
  CLaneServerEnvironment::Get().Stack().Stop();  // returns once every session has ended
  // The notice was sent before Stop returned and waits in each lane's socket, so it can be read
  // after the server has gone.
  for (auto& lane : lanes) {
    CCmdResult offline = ReadCmd(*lane);
    EXPECT_EQ(offline.code, 2003);
    EXPECT_EQ(offline.text, "System going off line - please try again later...");
    EXPECT_TRUE(lane->WaitForClose());
  }
  std::string error;
  ASSERT_TRUE(CLaneServerEnvironment::Get().Restart(&error)) << error;
}

}  // namespace
