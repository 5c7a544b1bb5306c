// The parameter-portal client against scripted TLS peers on loopback: how a message wait ends
// (records split or joined, the end of the session, a cut connection, silence, a budget that
// runs out) and the failures of the exchange that a peer can cause without knowing the portal
// challenge key. Full downloads run against the portal simulator (tests/app/portal-download).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "comms/portal/VornClient.h"
#include "core/CryptoService.h"
#include "core/HexConverter.h"
#include "core/TextHelpers.h"
#include "platform/Settings.h"
#include "platform/TlsCertificate.h"
#include "tests/comms/PortalClientTest.h"
#include "tools/tlspeer/TestPki.h"
#include "tools/tlspeer/TlsTestServer.h"

namespace {

using tlspeer::CServerIdentity;
using tlspeer::CTestPki;
using tlspeer::CTlsPeerConnection;
using tlspeer::CTlsTestServer;

// The separator as a string, so that it can be joined to literals with +.
const std::string kFs(1, FS);
using portaltest::kShortBudgetMs;

// The leaf is issued once and reused by each server. The chain sent holds the leaf and the
// intermediate; the root is left out because a client must already trust it.
CServerIdentity Identity() {
  static const tlspeer::CIssued leaf = portaltest::TestPki().IssueLeaf({});
  return {leaf, {portaltest::TestPki().Intermediate()}};
}

// The length counts the payload alone: "ABCD" becomes "Content-Length: 4", an empty line and the
// four bytes, 25 bytes in all.
std::string Framed(const std::string& payload) {
  return "Content-Length: " + std::to_string(payload.size()) + "\r\n\r\n" + payload;
}

// Reads one message the client framed and returns its payload ("" when none came in time).
// Anything that is not framed exactly as the client frames fails the test.
std::string ReadFramed(CTlsPeerConnection& peer, std::string& carry) {
  // One read may bring part of a message or more than one, so bytes collect in carry until a whole
  // message is there. The caller must pass the same carry for each read on a connection.
  for (;;) {
    const size_t end = carry.find("\r\n\r\n");
    if (end != std::string::npos) {
      EXPECT_EQ(carry.rfind("Content-Length: ", 0), 0u) << carry;
      // 16 is the length of "Content-Length: ". For a four-byte payload the header ends at 17, so
      // substr(16, 1) gives "4" and the message is complete at 17 + 4 + 4 = 25 bytes.
      const size_t length = std::stoul(carry.substr(16, end - 16));
      if (carry.size() >= end + 4 + length) {
        std::string payload = carry.substr(end + 4, length);
        // Removes just this message; bytes of the next one stay for the next call.
        carry.erase(0, end + 4 + length);
        return payload;
      }
    }
    const std::string more = peer.ReadPlain(1, 10000);
    if (more.empty()) return "";
    carry += more;
  }
}

// Splits at each separator, and each item must be closed by one. Text after the last separator
// leaves start short of the end and fails the test; an empty payload gives an empty list.
std::vector<std::string> Items(const std::string& payload) {
  std::vector<std::string> items;
  size_t start = 0;
  for (size_t fs; (fs = payload.find(FS, start)) != std::string::npos; start = fs + 1)
    items.push_back(payload.substr(start, fs - start));
  EXPECT_EQ(start, payload.size()) << "the last item must end with FS";
  return items;
}

// The value of an item of the request ("" when absent).
std::string ItemValue(const std::string& payload, const std::string& key) {
  for (const std::string& item : Items(payload))
    if (item.rfind(key + "=", 0) == 0) return item.substr(key.size() + 1);
  return "";
}

// The answer the portal gives to a challenge: the hex bytes encrypted under the portal key.
std::string PortalAnswer(const std::string& challengeHex) {
  // Takes the digits in pairs, so an odd last digit is dropped. The bytes are encrypted in place
  // and returned as hex, the form the client compares with.
  const CHexConverter hex;
  std::vector<unsigned char> bytes;
  for (size_t i = 0; i + 1 < challengeHex.size(); i += 2)
    bytes.push_back(hex.HexPairToByte(challengeHex[i], challengeHex[i + 1]));
  auto length = static_cast<uint32_t>(bytes.size());
  EXPECT_TRUE(g_CryptoService.EncryptPortalChallenge(bytes.data(), length, length));
  return hex.BytesToHex(length, bytes.data());
}

// Changes ASCII letters only, which is enough for hex digits.
std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Each test here makes the client fail or stops short of a download, so the stored parameters must
// still equal the defaults at the end. TearDown checks this once for all of them.
class VornClientExchangeTest : public portaltest::CPortalClientTest {
protected:
  void TearDown() override {
    CPortalClientTest::TearDown();
    EXPECT_EQ(Stored(), paramtest::Defaults().ToDelimited()) << "a failed download changed the set";
  }

  // Hides the base version to take just a port. The name localhost matters, since the client
  // checks it against the server's certificate.
  std::unique_ptr<CVornClient> Client(uint16_t port) {
    return CPortalClientTest::Client("localhost:" + std::to_string(port));
  }
};

}  // namespace

// WaitForMessage returns the number of bytes for a message, 0 when the session ends or nothing
// comes, and -1 for bytes that cannot be read as TLS. The buffer is checked too, since a cut
// connection returns 0 but leaves the partial text there.
TEST_F(VornClientExchangeTest, MessageWaitEndsAtTheMessageTheSessionEndOrTheBudget) {
  const std::string message = Framed("ABCD");
  using Script = std::function<void(CTlsPeerConnection&)>;
  const struct {
    const char* why;
    Script script;
    // Cases that end by something the peer does pass 0; those that must run out of time pass
    // kShortBudgetMs to stay quick.
    int budgetMs;
    int result;
    std::string buffer;
  } cases[] = {
      {"one message over three records",
       [&](CTlsPeerConnection& peer) {
         peer.SendRaw(peer.Engine().Seal(message.substr(0, 5)));
         // The 25 bytes are cut at 5 and at 20. The second cut falls inside the empty line, so the
         // client has to find the end of the header across two records.
         peer.SendRaw(peer.Engine().Seal(message.substr(5, 15)));
         peer.SendRaw(peer.Engine().Seal(message.substr(20)));
       },
       0, static_cast<int>(message.size()), message},
      {"a message and the end of the session in one write",
       [&](CTlsPeerConnection& peer) {
         // TLS numbers records in the order they are sealed, so the message has to be sealed
         // before the close notice or the client could not decrypt them in the order sent.
         std::string both = peer.Engine().Seal(message);
         both += peer.Engine().CloseNotify();  // sealed after the message
         peer.SendRaw(both);
       },
       0, static_cast<int>(message.size()), message},
      {"the end of the session alone", [&](CTlsPeerConnection& peer) { peer.SendRaw(peer.Engine().CloseNotify()); }, 0,
       0, ""},
      {"a message cut off by the budget is taken as it is",
       [&](CTlsPeerConnection& peer) { peer.SendRaw(peer.Engine().Seal("Content-Length: 10\r\n\r\nABC")); },
       kShortBudgetMs, 25, "Content-Length: 10\r\n\r\nABC"},
      {"more than announced waits out the budget",
       [&](CTlsPeerConnection& peer) { peer.SendRaw(peer.Engine().Seal("Content-Length: 2\r\n\r\nABCD")); },
       kShortBudgetMs, 25, "Content-Length: 2\r\n\r\nABCD"},
      {"the connection cut after part of a message",
       [&](CTlsPeerConnection& peer) {
         peer.SendRaw(peer.Engine().Seal("Content-Length: 10\r\n\r\nABC"));
         // Closes the connection without a close notice. The same 25 bytes count as a message when
         // the budget runs out, but here the result is 0.
         peer.Close();
       },
       0, 0, "Content-Length: 10\r\n\r\nABC"},
      {"silence", [](CTlsPeerConnection&) {}, kShortBudgetMs, 0, ""},
      {"bytes that are no TLS record", [](CTlsPeerConnection& peer) { peer.SendRaw(std::string(64, '\x17')); }, 0, -1,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    CVornClient::SetMessageBudgetForTest(c.budgetMs);
    CTlsTestServer server(Identity());
    ASSERT_TRUE(server.Start([&](CTlsPeerConnection& peer) {
      // The client speaks first, so what the script sends never rides on the handshake's tail.
      if (!peer.Handshake() || peer.ReadPlain(2, 10000) != "go") return;
      c.script(peer);
      // Keeps the connection open until the client leaves. If the handler returned at once, the
      // silence and budget cases would see the connection end instead.
      peer.WaitForClientClose(10000);
    }));
    auto client = Client(server.Port());
    ASSERT_TRUE(client->Connect("localhost", server.Port(), 10000)) << client->GetLastErrorText();
    ASSERT_TRUE(client->EncryptSend("go", 2));
    EXPECT_EQ(client->WaitForMessage(), c.result);
    EXPECT_EQ(client->GetReceiveBuffer(), c.buffer);
    // Disconnect comes before Join because the server's handler is waiting for the client to
    // close.
    client->Disconnect();
    server.Join();
  }
}

// What the scripted portal does after sending its challenge: given the client's request, the
// reply text to send ("" sends nothing).
using Replier = std::function<std::string(const std::string& request)>;

// Filled on the server's thread without a lock, so the test reads it after Join.
struct CScriptedRun {
  std::vector<std::string> received;  // every payload the client sent, in order
};

// The client checks the portal's answer first, then a portal error, then the parameters, and
// reports its failure text as the last message. One case with two faults shows the order: a wrong
// answer hides the error item sent before it.
TEST_F(VornClientExchangeTest, FailuresAPeerCausesWithoutThePortalKey) {
  // One reply echoes the password back. The error text quotes that reply in escaped form with the
  // seven letters replaced by seven X, so neither the text nor the report sent to the portal
  // reveals it.
  const std::string password = "hunter2";
  const struct {
    const char* why;
    std::string challenge;  // the first message, sent raw ("" sends nothing)
    Replier reply;
    std::string text;
    // Includes the closing failure report. An unreadable challenge gives 1, the report alone;
    // where the client answered the challenge it is 2, the request and the report.
    size_t messages;  // how many the client sent
  } cases[] = {
      {"no challenge", "", nullptr,
       "Wait Message 1 Failed - Timeout Waiting for Verifiable Packet from server  (ReceiveAndDecrypt)9999", 2},
      {"challenge announcing length 0", "Content-Length: 0\r\n\r\n", nullptr,
       "Unable to Parse 1 - Content%2dLength%3a+0%0d%0a%0d%0a", 1},
      {"challenge without an empty line", "Content-Length: 4\r\nABCD", nullptr,
       "Unable to Parse 1 - Content%2dLength%3a+4%0d%0aABCD", 1},
      {"no reply", Framed("00112233445566778899AABBCCDDEEFF"), [](const std::string&) { return std::string(); },
       "Wait Message 2 Failed - Timeout Waiting for Verifiable Packet from server  (ReceiveAndDecrypt)9999", 2},
      {"reply without headers carrying the password", Framed("0011"),
       [&](const std::string&) { return "10=x|AN2|0|12|" + password + kFs; },
       "Unable to Parse 2 - 10%3dx%7cAN2%7c0%7c12%7cXXXXXXX%1c", 2},
      {"wrong answer", Framed("0011"), [](const std::string&) { return Framed("500=a|b|c|d|00" + kFs); },
       "Parms: Challenge Verification Failed!", 2},
      {"the right answer in lower case", Framed("0011"),
       [](const std::string& request) {
         // The bytes are right and only the letter case differs, yet the check fails: the client
         // compares the hex text exactly.
         return Framed("500=a|b|c|d|" + Lower(PortalAnswer(ItemValue(request, "CC"))) + kFs);
       },
       "Parms: Challenge Verification Failed!", 2},
      {"a wrong answer and a portal error: the answer counts first", Framed("0011"),
       [](const std::string&) { return Framed("510=a|b|c|d|Unknown device" + kFs + "500=a|b|c|d|00" + kFs); },
       "Parms: Challenge Verification Failed!", 2},
      {"the right answer and a portal error", Framed("0011"),
       [](const std::string& request) {
         // The error item comes first in the message, but it is reported only because the answer
         // that follows it is correct.
         return Framed("510=a|b|c|d|Unknown device" + kFs + "500=a|b|c|d|" + PortalAnswer(ItemValue(request, "CC")) +
                       kFs);
       },
       "Error(VORN): Unknown device", 2},
      {"the right answer and no parameters", Framed("0011"),
       [](const std::string& request) { return Framed("500=a|b|c|d|" + PortalAnswer(ItemValue(request, "CC")) + kFs); },
       "Parameter Parsing Error: Expected 22 Parms Got 0", 2},
  };
  CVornClient::SetMessageBudgetForTest(kShortBudgetMs);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    CScriptedRun run;
    CTlsTestServer server(Identity());
    ASSERT_TRUE(server.Start([&](CTlsPeerConnection& peer) {
      if (!peer.Handshake()) return;
      if (!c.challenge.empty()) peer.SendRaw(peer.Engine().Seal(c.challenge));
      std::string carry;
      // With a null reply the script does not answer, and the loop below collects whatever the
      // client sends.
      if (c.reply) {
        run.received.push_back(ReadFramed(peer, carry));
        const std::string reply = c.reply(run.received.back());
        if (!reply.empty()) peer.SendRaw(peer.Engine().Seal(reply));
      }
      // Reads until the client closes or falls silent, so a message beyond the expected number
      // would be counted too. It uses the same carry, as the read above may have taken in part of
      // the next message.
      for (std::string payload; !(payload = ReadFramed(peer, carry)).empty();) run.received.push_back(payload);
    }));
    auto client = Client(server.Port());
    EXPECT_FALSE(client->DownloadParameters());
    EXPECT_EQ(client->GetLastErrorText(), c.text);
    EXPECT_FALSE(client->IsOpen());
    server.Join();
    // Stops the test on a wrong count, before back() is used on a list that might be empty.
    ASSERT_EQ(run.received.size(), c.messages);
    // The outcome, last, carries the error text; nothing sent carries the password.
    EXPECT_EQ(run.received.back(), c.text);
    for (const std::string& payload : run.received) EXPECT_EQ(payload.find(password), std::string::npos);
  }
}

// "ABC" is three digits and does not form whole bytes. The client still sends its full request of
// nine items, with the response item CR left empty, and fails later on the portal's wrong answer.
TEST_F(VornClientExchangeTest, ChallengeOfOddLengthIsAnsweredWithAnEmptyResponse) {
  std::string request;
  CTlsTestServer server(Identity());
  ASSERT_TRUE(server.Start([&](CTlsPeerConnection& peer) {
    if (!peer.Handshake()) return;
    peer.SendRaw(peer.Engine().Seal(Framed("ABC")));
    std::string carry;
    request = ReadFramed(peer, carry);
    peer.SendRaw(peer.Engine().Seal(Framed("500=a|b|c|d|00" + kFs)));
    // Takes in the client's failure report, so the server does not drop the connection while the
    // client is still sending.
    ReadFramed(peer, carry);
  }));
  auto client = Client(server.Port());
  EXPECT_FALSE(client->DownloadParameters());
  server.Join();
  const std::vector<std::string> items = Items(request);
  // Checked before items[3] is read, which would be out of range in a shorter request.
  ASSERT_EQ(items.size(), 9u) << request;
  EXPECT_EQ(items[3], "CR=");
  // An even challenge is answered under the portal key; CC is 16 fresh bytes in upper-case hex.
  const std::string cc = ItemValue(request, "CC");
  EXPECT_EQ(cc.size(), 32u);
  EXPECT_EQ(cc.find_first_not_of("0123456789ABCDEF"), std::string::npos) << cc;
}

// Covers two separate checks, the chain and the name. In both cases the download must end with the
// policy error, and the server must have read no plain text from the client.
TEST_F(VornClientExchangeTest, UnverifiedPortalIsRefusedBeforeAnythingIsSent) {
  // Its root is sent along with the chain, which shows that a root supplied by the peer does not
  // become trusted by being sent.
  static const CTestPki stranger("Stranger Root");
  tlspeer::CLeafOptions otherName;
  // This leaf comes from the trusted test authority, so its chain is good and the name alone is
  // wrong: the client connects to localhost.
  otherName.dnsNames = {"portal.example"};
  const auto policyText = [](int32_t error, const std::string& what) {
    return "VerifyCertificateChain Failed (F) - Error = " + std::to_string(error) + " more: " + what;
  };
  const struct {
    const char* why;
    CServerIdentity identity;
    std::string text;
  } cases[] = {
      {"certificate from an untrusted root",
       {stranger.IssueLeaf({}), {stranger.Intermediate(), stranger.Root()}},
       policyText(platform::CERT_E_UNTRUSTEDROOT, "SSL Certificate - Untrusted Root")},
      {"certificate for another host",
       {portaltest::TestPki().IssueLeaf(otherName), {portaltest::TestPki().Intermediate()}},
       policyText(platform::CERT_E_CN_NO_MATCH, "SSL Certificate Common Name Does Not Match.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::string plain;
    CTlsTestServer server(c.identity);
    ASSERT_TRUE(server.Start([&](CTlsPeerConnection& peer) {
      // The challenge is handed to the handshake, so the client has no need to wait for one.
      // Nothing in plain then means that it refused, not that it had nothing to answer.
      if (!peer.Handshake(10000, Framed("00112233445566778899AABBCCDDEEFF"))) return;
      plain = peer.ReadPlain(1, 10000);
    }));
    auto client = Client(server.Port());
    EXPECT_FALSE(client->DownloadParameters());
    EXPECT_EQ(client->GetLastErrorText(), c.text);
    server.Join();
    EXPECT_EQ(plain, "");
  }
}
