// The Datawire client and the portal socket against a real TLS server on loopback, with a test
// PKI made at run time and trusted through [tls] ca_file.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "comms/datawire/DatawireClient.h"
#include "comms/portal/PortalTlsSocket.h"
#include "comms/tls/SspiInterface.h"
#include "comms/tls/TlsClientParameters.h"
#include "comms/transport/TransportEvents.h"
#include "platform/Settings.h"
#include "platform/Tick.h"
#include "platform/TlsCertificate.h"
#include "tests/support/FixedClock.h"
#include "tests/support/TempFolder.h"
#include "tools/tlspeer/TestPki.h"
#include "tools/tlspeer/TlsTestServer.h"

namespace {

using namespace platform;
using tlspeer::CLeafOptions;
using tlspeer::CServerIdentity;
using tlspeer::CTestPki;
using tlspeer::CTlsPeerConnection;
using tlspeer::CTlsTestServer;

// Two separate hierarchies. SetUp writes just the root of "trusted" to ca_file, so a chain issued
// by "stranger" can be complete and still end in a root the client doesn't accept.
struct Pkis {
  CTestPki trusted;
  CTestPki stranger{"Stranger Root"};
};

// Built on the first call and then shared by the tests, so keys and certificates are made once per
// run. C++ makes the initialisation of a local static safe between threads.
const Pkis& GetPkis() {
  static const Pkis pkis;
  return pkis;
}

// The server sends the leaf and the intermediate but not the root, which the client must find
// through ca_file. The leaf is issued once, while each call returns its own CServerIdentity, so a
// caller can change groups or ticket keys without affecting other tests.
CServerIdentity GoodIdentity() {
  static const tlspeer::CIssued leaf = GetPkis().trusted.IssueLeaf({});
  return {leaf, {GetPkis().trusted.Intermediate()}};
}

// A tick counter that runs a thousand times faster on the thread that asks for it, so a 10 s
// handshake wait passes in a few slices; other threads see the real counter.
thread_local bool t_fastTicks = false;
// Added to the reading of whichever thread asks, but raised just by calls from a thread whose
// t_fastTicks is set. It is atomic because server threads may read ticks at the same time.
std::atomic<uint32_t> g_fastOffset{0};
uint32_t TestTicks() {
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  auto real = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  // Each reading on the fast thread moves the counter on by 1000 ms, so about ten readings use up
  // a 10 s wait however little real time has passed.
  if (t_fastTicks) g_fastOffset += 1000;
  return real + g_fastOffset.load();
}

// Tables that fail one call, for the failure paths the real package never takes.
SECURITY_STATUS FailStreamSizes(CtxtHandle* context, uint32_t attribute, void* buffer) {
  // Other attributes go to the real package, so the TLS handshake itself succeeds and the failure
  // comes when the client asks for the record sizes.
  if (attribute == SECPKG_ATTR_STREAM_SIZES) return SEC_E_INTERNAL_ERROR;
  return InitSecurityInterfaceA()->QueryContextAttributesA(context, attribute, buffer);
}
SECURITY_STATUS FailEncrypt(CtxtHandle*, uint32_t, SecBufferDesc*, uint32_t) { return SEC_E_INTERNAL_ERROR; }
std::atomic<int> g_shutdowns{0};
SECURITY_STATUS CountShutdowns(CtxtHandle* context, SecBufferDesc* input) {
  const SecBuffer& token = input->pBuffers[0];
  // A shutdown request is a token holding one 32-bit value, SCHANNEL_SHUTDOWN. The size is
  // compared first, so a shorter buffer is never read as a uint32_t. The call is then passed on,
  // so the shutdown still takes place.
  if (token.cbBuffer == sizeof(uint32_t) && *static_cast<const uint32_t*>(token.pvBuffer) == SCHANNEL_SHUTDOWN) {
    ++g_shutdowns;
  }
  return InitSecurityInterfaceA()->ApplyControlToken(context, input);
}
// Counts the times a client fetched the server's certificate to check it.
std::atomic<int> g_certificateFetches{0};
SECURITY_STATUS CountCertificateFetches(CtxtHandle* context, uint32_t attribute, void* buffer) {
  // The query is counted and then forwarded, so the client's certificate check works on the real
  // certificate.
  if (attribute == SECPKG_ATTR_REMOTE_CERT_CONTEXT) ++g_certificateFetches;
  return InitSecurityInterfaceA()->QueryContextAttributesA(context, attribute, buffer);
}
// Patches a copy, which leaves the package's own table as it was for other clients. Callers keep
// the result in a static, so its address stays valid for as long as a client uses it.
SecurityFunctionTableA PatchedTable(void (*patch)(SecurityFunctionTableA&)) {
  SecurityFunctionTableA table = *InitSecurityInterfaceA();
  patch(table);
  return table;
}

// Gives each test a started SSPI interface, a CA file holding the trusted root and parameters it
// can change. Part of that is global state, so whatever SetUp installs in the process has to be
// taken back in TearDown.
class TlsClientTest : public ::testing::Test {
protected:
  void SetUp() override {
    m_folder.Write("ca.pem", GetPkis().trusted.Root().CertPem());
    GetSettings().Set("tls", "ca_file", m_folder.File("ca.pem"));
    ASSERT_TRUE(m_sspi.Start());
    // The lambda reads m_parameters each time it is called, so a test can change a parameter
    // between two connects. It holds this, and so must not stay installed after the fixture is
    // gone.
    SetTlsClientParameterSource([this] { return m_parameters; });
    g_ValueLinkStopEvent.Reset();
  }
  void TearDown() override {
    // Removes the lambda that points into this fixture. The CA setting and the tick source are
    // reset too, the latter even when a test stopped early.
    SetTlsClientParameterSource(nullptr);
    GetSettings().Set("tls", "ca_file", "");
    SetTickSourceForTest(nullptr);
  }

  // Without a table the client gets the real one from m_sspi. The default host matches the name in
  // the good leaf; a test that passes its own table has to keep it alive longer than the client.
  std::unique_ptr<CDatawireClient> MakeDatawire(uint16_t port, const std::string& host = "localhost",
                                                PSecurityFunctionTableA table = nullptr) {
    auto client = std::make_unique<CDatawireClient>(table ? table : m_sspi.FunctionTable(), m_sspi.Credentials());
    client->SetHostName(host);
    client->SetServiceId("104");
    client->SetPort(port);
    return client;
  }

  testsupport::CTempFolder m_folder;
  // Supplies the function table and credentials the clients work with. Clients are locals of the
  // test body, so they are destroyed before this member is.
  CSspiInterface m_sspi;
  // Certificate check on and a connect time-out of 3 seconds, unless a test changes them.
  CTlsClientParameters m_parameters{"Y", "3"};
};

// One whole session seen from both ends: the server checks the name the client asked for and the
// request, the client checks the reply, and the server then waits to see how the client leaves.
TEST_F(TlsClientTest, NormalExchangeAndOrderlyShutdown) {
  CTlsTestServer server(GoodIdentity());
  std::atomic<bool> sawCloseNotify{false};
  ASSERT_TRUE(server.Start([&](CTlsPeerConnection& peer) {
    ASSERT_TRUE(peer.Handshake());
    EXPECT_EQ(peer.Engine().ServerName(), "localhost");
    EXPECT_EQ(peer.ReadPlain(7, 10000), "request");
    peer.SendRaw(peer.Engine().Seal("response"));
    bool closed = false;
    // No more data is expected here. The read is made for its third argument, which tells whether
    // the client ended the session with close_notify or the wait ended in another way.
    peer.ReadPlain(1, 10000, &closed);
    sawCloseNotify = closed;
  }));
  auto client = MakeDatawire(server.Port());
  ASSERT_TRUE(client->Connect()) << client->GetLastErrorText();
  EXPECT_TRUE(client->IsEstablished());
  // 16384 bytes, 2 to the power 14, is the largest plaintext a TLS record may carry.
  EXPECT_EQ(client->StreamSizes().cbMaximumMessage, 16384u);
  ASSERT_TRUE(client->EncryptSend("request", 7));
  int count = 0;
  EXPECT_EQ(client->ReceiveAndDecrypt(&count, 10000), kReceiveDone);
  EXPECT_EQ(client->ReceivedText(), "response");
  EXPECT_EQ(count, 8);
  EXPECT_TRUE(client->Disconnect());
  EXPECT_TRUE(client->Disconnect());  // the second one has nothing left to do
  // The server's script sets sawCloseNotify on its own thread, so the flag is final only after
  // Join.
  server.Join();
  EXPECT_TRUE(sawCloseNotify);
}

// Each "go" releases one way of writing records. The server waits for the next "go" before it
// writes again, so the records of one step can't run into those of another.
TEST_F(TlsClientTest, RecordsJoinedSplitOrFollowedByCloseNotifyAreAllRead) {
  CTlsTestServer server(GoodIdentity());
  ASSERT_TRUE(server.Start([&](CTlsPeerConnection& peer) {
    ASSERT_TRUE(peer.Handshake());
    ASSERT_EQ(peer.ReadPlain(2, 10000), "go");
    // Two records in one write.
    std::string joined = peer.Engine().Seal("one");
    joined += peer.Engine().Seal("two");
    peer.SendRaw(joined);
    ASSERT_EQ(peer.ReadPlain(2, 10000), "go");
    // One record over two writes.
    std::string record = peer.Engine().Seal("split");
    // A record starts with a 5-byte header, so a cut after 3 bytes falls inside it. The client may
    // first see too little even to know the record's length, and must keep those bytes until the
    // rest arrives.
    peer.SendRaw(record.substr(0, 3));
    peer.SendRaw(record.substr(3));
    ASSERT_EQ(peer.ReadPlain(2, 10000), "go");
    // Data and close_notify in one write.
    std::string last = peer.Engine().Seal("bye");
    last += peer.Engine().CloseNotify();
    peer.SendRaw(last);
    peer.WaitForClientClose(10000);
  }));
  auto client = MakeDatawire(server.Port());
  ASSERT_TRUE(client->Connect()) << client->GetLastErrorText();
  int count = 0;
  ASSERT_TRUE(client->EncryptSend("go", 2));
  // One receive has to open both records: 3 + 3 bytes give a count of 6. Stopping after the first
  // record would leave "two" behind in the client's buffer.
  EXPECT_EQ(client->ReceiveAndDecrypt(&count, 10000), kReceiveDone);
  EXPECT_EQ(client->ReceivedText(), "onetwo");
  EXPECT_EQ(count, 6);
  // The checks compare the whole text, so what the last step received is removed before the next
  // one.
  client->ReceivedText().clear();
  ASSERT_TRUE(client->EncryptSend("go", 2));
  EXPECT_EQ(client->ReceiveAndDecrypt(&count, 10000), kReceiveDone);
  EXPECT_EQ(client->ReceivedText(), "split");
  client->ReceivedText().clear();
  ASSERT_TRUE(client->EncryptSend("go", 2));
  // The result reports the closed session, but the data that came before close_notify is still
  // delivered and counted. A caller must therefore look at the text even when the result isn't
  // kReceiveDone.
  EXPECT_EQ(client->ReceiveAndDecrypt(&count, 10000), kReceivePeerClosed);
  EXPECT_EQ(client->ReceivedText(), "bye");
  EXPECT_EQ(count, 3);
  EXPECT_EQ(client->GetLastErrorText(), "Host Signaled End of Session. (ReceiveAndDecrypt)");
  client->Disconnect();
  server.Join();
}

TEST_F(TlsClientTest, MessageOfTheMaximumSizeIsOneRecordAndOneMoreByteIsRefused) {
  CTlsTestServer server(GoodIdentity());
  // Exactly the maximum message size. One byte more, 16385, must be refused with 3107 rather than
  // cut or split.
  std::string plain(16384, 'm');
  ASSERT_TRUE(server.Start([&](CTlsPeerConnection& peer) {
    ASSERT_TRUE(peer.Handshake());
    // The whole maximum-size message, then "next": nothing of the refused message between them.
    std::string got = peer.ReadPlain(plain.size() + 4, 10000);
    // Compared inside EXPECT_TRUE so that a failure prints the number of bytes instead of two
    // texts of 16 KB.
    EXPECT_TRUE(got == plain + "next") << got.size() << " bytes";
    peer.WaitForClientClose(10000);
  }));
  auto client = MakeDatawire(server.Port());
  ASSERT_TRUE(client->Connect()) << client->GetLastErrorText();
  EXPECT_TRUE(client->EncryptSend(plain.data(), static_cast<int>(plain.size())));
  std::string tooBig(16385, 'x');
  EXPECT_FALSE(client->EncryptSend(tooBig.data(), static_cast<int>(tooBig.size())));
  EXPECT_EQ(client->GetLastError(), 3107);
  EXPECT_EQ(client->GetLastErrorText(), "Message too large to Send!.");
  // The refusal concerns the one message and not the session: the next send must still go through
  // and be readable by the server.
  EXPECT_TRUE(client->EncryptSend("next", 4));
  client->Disconnect();
  server.Join();
}

// Both scripts read the ClientHello first, so the client is already waiting for its answer when
// things go wrong. A closed connection gives 3103; bytes that aren't TLS give 3102 with the
// package's status in decimal, where -2146893018 is 0x80090326, SEC_E_ILLEGAL_MESSAGE.
TEST_F(TlsClientTest, HandshakeFailuresNameTheirCause) {
  struct Case {
    const char* why;
    CTlsTestServer::Script script;
    int code;
    std::string text;
  } cases[] = {
      {"closes after the ClientHello",
       [](CTlsPeerConnection& peer) {
         peer.ReceiveSome(10000);
         peer.Close();
       },
       3103, "Server disconnected unexpectedly."},
      {"answers with garbage",
       [](CTlsPeerConnection& peer) {
         peer.ReceiveSome(10000);
         peer.SendRaw("HTTP/1.1 400 Bad Request\r\n\r\n");
         peer.WaitForClientClose(10000);
       },
       3102, "InitializeSecurityContext Failed(B) - Status = -2146893018"},
  };
  for (Case& c : cases) {
    CTlsTestServer server(GoodIdentity());
    ASSERT_TRUE(server.Start(c.script));
    auto client = MakeDatawire(server.Port());
    EXPECT_FALSE(client->Connect()) << c.why;
    EXPECT_EQ(client->GetLastError(), c.code) << c.why;
    EXPECT_EQ(client->GetLastErrorText(), c.text) << c.why;
    EXPECT_FALSE(client->IsOpen()) << c.why;
    // The client goes before Join, so that its connection is surely closed and a script in
    // WaitForClientClose can end.
    client.reset();
    server.Join();
  }
}

// The server stays silent but keeps the connection open for up to 60 s, so it is the client's own
// limit that ends the handshake. Running out of time gives the same code and text as a peer that
// hung up.
TEST_F(TlsClientTest, SilenceAfterTheClientHelloEndsTheHandshakeAfterTenSeconds) {
  CTlsTestServer server(GoodIdentity());
  ASSERT_TRUE(server.Start([](CTlsPeerConnection& peer) {
    peer.ReceiveSome(10000);
    peer.WaitForClientClose(60000);
  }));
  SetTickSourceForTest(&TestTicks);
  // Switched on just around Connect and on this thread alone, since it is this thread's readings
  // that have to use up the 10 s.
  t_fastTicks = true;
  auto client = MakeDatawire(server.Port());
  bool connected = client->Connect();
  t_fastTicks = false;
  EXPECT_FALSE(connected);
  EXPECT_EQ(client->GetLastError(), 3103);
  EXPECT_EQ(client->GetLastErrorText(), "Server disconnected unexpectedly.");
  client.reset();
  server.Join();
}

TEST_F(TlsClientTest, ConnectFailsBeforeTlsOnAClosedPortOrAnUnknownName) {
  uint16_t port = 0;
  {
    // The server gets its port when it is constructed and is never started. Leaving the block
    // destroys it, which gives a port number that was free a moment ago and has no listener.
    CTlsTestServer unused(GoodIdentity());
    port = unused.Port();
  }  // the listener is gone
  auto client = MakeDatawire(port);
  EXPECT_FALSE(client->Connect());
  EXPECT_EQ(client->GetLastError(), 3006);
  // Names under .invalid are reserved and never resolve. Which of the resolver codes 11001 to
  // 11004 comes back depends on the machine's name service, so the test accepts the range.
  auto unknown = MakeDatawire(443, "no-such-host.invalid");
  EXPECT_FALSE(unknown->Connect());
  EXPECT_GE(unknown->GetLastError(), 11001);
  EXPECT_LE(unknown->GetLastError(), 11004);
}

// Here the TLS handshake succeeds on the server's side, and the client then refuses the
// certificate. Each case must give its own code and text, send no application data and still end
// the session with close_notify.
TEST_F(TlsClientTest, EachBadCertificateIsRefusedWithItsCodeAndText) {
  const CTestPki& pki = GetPkis().trusted;
  const CTestPki& stranger = GetPkis().stranger;
  CLeafOptions expired;
  // Valid from ten days ago until one day ago, a day being 86400 seconds.
  expired.notBeforeSeconds = -10 * 86400;
  expired.notAfterSeconds = -86400;
  CLeafOptions notYet;
  // Starts a day from now. Such a certificate is reported with the same code and text as an
  // expired one.
  notYet.notBeforeSeconds = 86400;
  CLeafOptions otherHost;
  otherHost.dnsNames = {"elsewhere.test"};
  CLeafOptions clientOnly;
  clientOnly.clientAuthOnly = true;
  // Each identity has one defect, so the code can't come from another check. The stranger sends
  // its root as well: its chain is complete and fails for lack of trust, while the good leaf sent
  // without its intermediate fails because no chain can be built.
  struct Case {
    const char* why;
    CServerIdentity identity;
    int32_t code;
    const char* reason;
  } cases[] = {
      {"expired", {pki.IssueLeaf(expired), {pki.Intermediate()}}, CERT_E_EXPIRED, "SSL Certificate is Expired."},
      {"not yet valid", {pki.IssueLeaf(notYet), {pki.Intermediate()}}, CERT_E_EXPIRED, "SSL Certificate is Expired."},
      {"another host",
       {pki.IssueLeaf(otherHost), {pki.Intermediate()}},
       CERT_E_CN_NO_MATCH,
       "SSL Certificate Common Name Does Not Match."},
      {"untrusted root",
       {stranger.IssueLeaf({}), {stranger.Intermediate(), stranger.Root()}},
       CERT_E_UNTRUSTEDROOT,
       "SSL Certificate - Untrusted Root"},
      {"client-only usage",
       {pki.IssueLeaf(clientOnly), {pki.Intermediate()}},
       CERT_E_WRONG_USAGE,
       "CERT_E_WRONG_USAGE"},
      {"intermediate missing", {pki.IssueLeaf({}), {}}, CERT_E_CHAINING, "CERT_E_CHAINING"},
  };
  for (const Case& c : cases) {
    CTlsTestServer server(c.identity);
    std::atomic<bool> sawCloseNotify{false};
    ASSERT_TRUE(server.Start([&](CTlsPeerConnection& peer) {
      if (!peer.Handshake()) return;
      bool closed = false;
      // Asking for one byte is enough: the read would return it if the client had sent anything,
      // and otherwise ends with the client's close.
      std::string got = peer.ReadPlain(1, 10000, &closed);
      EXPECT_EQ(got, "") << c.why;  // nothing is sent to an unverified host
      sawCloseNotify = closed;
    }));
    auto client = MakeDatawire(server.Port());
    EXPECT_FALSE(client->Connect()) << c.why;
    EXPECT_EQ(client->GetLastError(), c.code) << c.why;
    EXPECT_EQ(client->GetLastErrorText(),
              "VerifyCertificateChain Failed (F) - Error = " + std::to_string(c.code) + " more: " + c.reason)
        << c.why;
    EXPECT_FALSE(client->IsOpen());
    client.reset();
    server.Join();
    EXPECT_TRUE(sawCloseNotify) << c.why;
  }
}

// The stranger's certificate would be refused if it were checked, so a successful connect proves
// that the check was skipped. The flag is compared exactly: a lower-case "y" and an empty value
// both switch verification off.
TEST_F(TlsClientTest, VerificationRunsOnlyForExactlyY) {
  const CTestPki& stranger = GetPkis().stranger;
  for (const char* flag : {"y", "N", ""}) {
    m_parameters.verifySslCertificate = flag;
    CTlsTestServer server({stranger.IssueLeaf({}), {stranger.Intermediate(), stranger.Root()}});
    ASSERT_TRUE(server.Start([](CTlsPeerConnection& peer) {
      peer.Handshake();
      peer.WaitForClientClose(10000);
    }));
    auto client = MakeDatawire(server.Port());
    EXPECT_TRUE(client->Connect()) << flag << ": " << client->GetLastErrorText();
    client.reset();
    server.Join();
  }
}

// The script hands "early" to Handshake, so it is sent without waiting for a request. The same
// server behaviour is then met by both clients, which must treat the bytes differently.
TEST_F(TlsClientTest, DatawireDropsBytesAfterTheHandshakeAndThePortalKeepsThem) {
  auto script = [](CTlsPeerConnection& peer) {
    peer.Handshake(10000, "early");
    peer.WaitForClientClose(10000);
  };
  {
    CTlsTestServer server(GoodIdentity());
    ASSERT_TRUE(server.Start(script));
    // Declared after the server and so destroyed before it, which closes the connection and lets
    // the script's last wait end.
    CPortalTlsSocket portal(m_sspi.FunctionTable(), m_sspi.Credentials());
    ASSERT_TRUE(portal.Connect("localhost", server.Port(), 10000)) << portal.GetLastErrorText();
    std::string text;
    int count = 0;
    EXPECT_EQ(portal.ReceiveAndDecrypt(&count, &text, 10000), kReceiveDone);
    EXPECT_EQ(text, "early");
  }
  {
    CTlsTestServer server(GoodIdentity());
    ASSERT_TRUE(server.Start(script));
    auto client = MakeDatawire(server.Port());
    ASSERT_TRUE(client->Connect()) << client->GetLastErrorText();
    int count = 0;
    // Nothing more will come from this server, so the receive runs to its limit. That is kept at
    // 300 ms because the test has to sit it out.
    EXPECT_EQ(client->ReceiveAndDecrypt(&count, 300), kReceiveTimeout);
    EXPECT_EQ(client->ReceivedText(), "");
    EXPECT_EQ(client->GetLastError(), 3010);
    EXPECT_EQ(client->GetLastErrorText(), "Timeout Waiting for Verifiable Packet from Host (ReceiveAndDecrypt)");
  }
}

// A refused certificate does set the portal's code, to the certificate error. A lost connection
// during the handshake and a receive that times out change the text alone and leave the initial
// 9999 in place.
TEST_F(TlsClientTest, PortalIsVerifiedAndItsFailuresSetOnlyTexts) {
  const CTestPki& stranger = GetPkis().stranger;
  {
    CTlsTestServer server({stranger.IssueLeaf({}), {stranger.Intermediate(), stranger.Root()}});
    ASSERT_TRUE(server.Start([](CTlsPeerConnection& peer) {
      peer.Handshake();
      peer.WaitForClientClose(10000);
    }));
    CPortalTlsSocket portal(m_sspi.FunctionTable(), m_sspi.Credentials());
    EXPECT_FALSE(portal.Connect("localhost", server.Port(), 10000));
    EXPECT_EQ(portal.GetLastError(), CERT_E_UNTRUSTEDROOT);
    EXPECT_EQ(portal.GetLastErrorText(),
              "VerifyCertificateChain Failed (F) - Error = " + std::to_string(CERT_E_UNTRUSTEDROOT) +
                  " more: SSL Certificate - Untrusted Root");
  }
  {
    CTlsTestServer server(GoodIdentity());
    ASSERT_TRUE(server.Start([](CTlsPeerConnection& peer) {
      peer.ReceiveSome(10000);
      peer.Close();
    }));
    CPortalTlsSocket portal(m_sspi.FunctionTable(), m_sspi.Credentials());
    EXPECT_FALSE(portal.Connect("localhost", server.Port(), 10000));
    EXPECT_EQ(portal.GetLastError(), 9999);  // the code stays as it was
    EXPECT_EQ(portal.GetLastErrorText(), "Server disconnected unexpectedly.");
  }
  {
    CTlsTestServer server(GoodIdentity());
    ASSERT_TRUE(server.Start([](CTlsPeerConnection& peer) {
      peer.Handshake();
      peer.WaitForClientClose(10000);
    }));
    CPortalTlsSocket portal(m_sspi.FunctionTable(), m_sspi.Credentials());
    ASSERT_TRUE(portal.Connect("localhost", server.Port(), 10000)) << portal.GetLastErrorText();
    std::string text;
    int count = 0;
    EXPECT_EQ(portal.ReceiveAndDecrypt(&count, &text, 200), kReceiveTimeout);
    EXPECT_EQ(portal.GetLastError(), 9999);
    EXPECT_EQ(portal.GetLastErrorText(), "Timeout Waiting for Verifiable Packet from server  (ReceiveAndDecrypt)");
  }
}

// The client makes no call but ReceiveAndDecrypt, so the new handshake must be answered from
// inside it. The same call then goes on to return "after", so the caller doesn't notice the
// renegotiation.
TEST_F(TlsClientTest, PeerRenegotiationIsServedInsideAReceive) {
  CTlsTestServer server(GoodIdentity());
  ASSERT_TRUE(server.Start([](CTlsPeerConnection& peer) {
    ASSERT_TRUE(peer.Handshake());
    ASSERT_TRUE(peer.Renegotiate());
    peer.SendRaw(peer.Engine().Seal("after"));
    peer.WaitForClientClose(10000);
  }));
  auto client = MakeDatawire(server.Port());
  ASSERT_TRUE(client->Connect()) << client->GetLastErrorText();
  int count = 0;
  EXPECT_EQ(client->ReceiveAndDecrypt(&count, 10000), kReceiveDone) << client->GetLastErrorText();
  EXPECT_EQ(client->ReceivedText(), "after");
  client->Disconnect();
  server.Join();
}

TEST_F(TlsClientTest, StreamSizeAndEncryptFailuresCarryTheirCodes) {
  // The tables are static because the clients get their addresses. A lambda that captures nothing
  // converts to the plain function pointer PatchedTable takes.
  static const SecurityFunctionTableA noSizes =
      PatchedTable([](SecurityFunctionTableA& t) { t.QueryContextAttributesA = &FailStreamSizes; });
  static const SecurityFunctionTableA noEncrypt =
      PatchedTable([](SecurityFunctionTableA& t) { t.EncryptMessage = &FailEncrypt; });
  {
    CTlsTestServer server(GoodIdentity());
    std::atomic<bool> sawCloseNotify{false};
    ASSERT_TRUE(server.Start([&](CTlsPeerConnection& peer) {
      if (!peer.Handshake()) return;
      bool closed = false;
      peer.ReadPlain(1, 10000, &closed);
      sawCloseNotify = closed;
    }));
    auto client = MakeDatawire(server.Port(), "localhost", &noSizes);
    EXPECT_FALSE(client->Connect());
    EXPECT_EQ(client->GetLastError(), 3104);
    // The status SEC_E_INTERNAL_ERROR appears in decimal here; the encrypt failure below shows the
    // same value in hexadecimal, 0x80090304.
    EXPECT_EQ(client->GetLastErrorText(), "QueryContextAttributes return Error - -2146893052(SetContextSizes)");
    client.reset();
    server.Join();
    // The sizes are asked for after the handshake, so a session already exists when the query
    // fails, and Connect has to end it properly.
    EXPECT_TRUE(sawCloseNotify);
  }
  {
    CTlsTestServer server(GoodIdentity());
    ASSERT_TRUE(server.Start([](CTlsPeerConnection& peer) {
      peer.Handshake();
      peer.WaitForClientClose(10000);
    }));
    auto client = MakeDatawire(server.Port(), "localhost", &noEncrypt);
    ASSERT_TRUE(client->Connect()) << client->GetLastErrorText();
    EXPECT_FALSE(client->EncryptSend("x", 1));
    EXPECT_EQ(client->GetLastError(), 3012);
    EXPECT_EQ(client->GetLastErrorText(), "Error 0x80090304 Encrypting Message.");
  }
}

// Connect ends the session itself when it refuses the certificate. The explicit Disconnect and the
// destructor that follow must find nothing left to shut down, so the count stays at 1.
TEST_F(TlsClientTest, ARefusedCertificateShutsTheSessionDownOnce) {
  static const SecurityFunctionTableA counting =
      PatchedTable([](SecurityFunctionTableA& t) { t.ApplyControlToken = &CountShutdowns; });
  const CTestPki& stranger = GetPkis().stranger;
  CTlsTestServer server({stranger.IssueLeaf({}), {stranger.Intermediate(), stranger.Root()}});
  ASSERT_TRUE(server.Start([](CTlsPeerConnection& peer) {
    peer.Handshake();
    peer.WaitForClientClose(10000);
  }));
  // The counter is global, so it starts from zero here whatever ran before.
  g_shutdowns = 0;
  auto client = MakeDatawire(server.Port(), "localhost", &counting);
  EXPECT_FALSE(client->Connect());
  EXPECT_TRUE(client->Disconnect());
  client.reset();
  EXPECT_EQ(g_shutdowns.load(), 1);
  server.Join();
}

// Connect is called again with no Disconnect in between. It must close the first session with
// close_notify, and the new session must have its own record sizes and keys, which the send to the
// second server proves.
TEST_F(TlsClientTest, ASecondConnectEndsTheFirstSessionAndWorksOnItsOwn) {
  std::atomic<bool> firstSawCloseNotify{false};
  CTlsTestServer first(GoodIdentity());
  ASSERT_TRUE(first.Start([&](CTlsPeerConnection& peer) {
    if (!peer.Handshake()) return;
    bool closed = false;
    peer.ReadPlain(1, 10000, &closed);
    firstSawCloseNotify = closed;
  }));
  CTlsTestServer second(GoodIdentity());
  ASSERT_TRUE(second.Start([](CTlsPeerConnection& peer) {
    if (!peer.Handshake()) return;
    EXPECT_EQ(peer.ReadPlain(5, 10000), "again");
    peer.WaitForClientClose(10000);
  }));
  CPortalTlsSocket portal(m_sspi.FunctionTable(), m_sspi.Credentials());
  ASSERT_TRUE(portal.Connect("localhost", first.Port(), 10000)) << portal.GetLastErrorText();
  ASSERT_TRUE(portal.Connect("localhost", second.Port(), 10000)) << portal.GetLastErrorText();
  EXPECT_EQ(portal.StreamSizes().cbMaximumMessage, 16384u);
  EXPECT_TRUE(portal.EncryptSend("again", 5));
  portal.Disconnect();
  first.Join();
  second.Join();
  EXPECT_TRUE(firstSawCloseNotify);
}

// What each connection of a resuming server saw.
struct SeenConnection {
  // True when this connection continued an earlier session instead of making a full handshake, as
  // the server's own engine reports it.
  bool reused = false;
  std::string group;
};

// A server whose connections resume each other's sessions; each exchanges one request and reply.
class ResumingServer {
public:
  // By default each server gets new ticket keys, so it can't resume a session of another server.
  // Passing the same keys to two servers makes their tickets interchangeable, which the port test
  // relies on.
  explicit ResumingServer(CServerIdentity identity, std::string ticketKeys = tlspeer::NewTicketKeys())
      : m_server([&] {
          identity.ticketKeys = std::move(ticketKeys);
          return identity;
        }()) {}
  bool Start(int connections) {
    // Sized before the server starts, so the script can store by index without the vector being
    // reallocated under it.
    m_seen.resize(static_cast<size_t>(connections));
    return m_server.Start(
        [this](CTlsPeerConnection& peer) {
          if (!peer.Handshake()) return;
          // Taken after the handshake, so a connection that failed it uses up no index. The atomic
          // increment gives each connection its own slot.
          const int index = m_served++;
          m_seen[static_cast<size_t>(index)] = {peer.Engine().SessionReused(), peer.Engine().Group()};
          if (peer.ReadPlain(2, 10000) != "go") return;
          peer.SendRaw(index == m_garbageAt ? std::string("\x17\x03\x03\x00\x20") + std::string(32, 'g')
                                            : peer.Engine().Seal("ok"));
          peer.WaitForClientClose(10000);
        },
        connections);
  }
  // The reply of that connection is a record that fails its integrity check.
  void GarbageAt(int index) { m_garbageAt = index; }
  uint16_t Port() const { return m_server.Port(); }
  // Waits for the server before it touches m_seen, then cuts the list to the connections that
  // finished their handshake. Callers check the size, so a missing connection shows up as a short
  // list and not as an empty entry.
  std::vector<SeenConnection> Join() {
    m_server.Join();
    m_seen.resize(static_cast<size_t>(m_served.load()));
    return m_seen;
  }

private:
  CTlsTestServer m_server;
  std::atomic<int> m_served{0};
  int m_garbageAt = -1;
  std::vector<SeenConnection> m_seen;
};

// One whole exchange: connect, "go", the reply; the reply's receive result (-1: no connect).
int Exchange(CDatawireClient& client) {
  if (!client.Connect()) return -1;
  // The text of an earlier exchange on the same client is dropped, so afterwards ReceivedText
  // holds this reply alone.
  client.ReceivedText().clear();
  if (!client.EncryptSend("go", 2)) return -1;
  int count = 0;
  int result = client.ReceiveAndDecrypt(&count, 10000);
  // Disconnects whatever the receive gave, so the server's script can leave its wait and take the
  // next connection.
  client.Disconnect();
  return result;
}

// The same client connects three times. The first handshake is full and fetches the certificate
// once; the next two resume it, and the count staying at 1 shows that no further check was made.
// Client and server must agree on what was resumed.
TEST_F(TlsClientTest, AFullHandshakeThatPassedItsChecksIsResumedWithoutCheckingTheCertificateAgain) {
  static const SecurityFunctionTableA counting =
      PatchedTable([](SecurityFunctionTableA& t) { t.QueryContextAttributesA = &CountCertificateFetches; });
  ResumingServer server(GoodIdentity());
  ASSERT_TRUE(server.Start(3));
  g_certificateFetches = 0;
  auto client = MakeDatawire(server.Port(), "localhost", &counting);
  EXPECT_EQ(Exchange(*client), kReceiveDone) << client->GetLastErrorText();
  EXPECT_FALSE(client->SessionResumed());
  EXPECT_EQ(g_certificateFetches.load(), 1);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Exchange(*client), kReceiveDone) << client->GetLastErrorText();
    EXPECT_TRUE(client->SessionResumed());
    EXPECT_EQ(client->ReceivedText(), "ok");
  }
  EXPECT_EQ(g_certificateFetches.load(), 1) << "a resumed session carries its full handshake's verdict";
  client.reset();
  std::vector<SeenConnection> seen = server.Join();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_FALSE(seen[0].reused);
  EXPECT_TRUE(seen[1].reused);
  EXPECT_TRUE(seen[2].reused);
}

// Each change between two connects that must make the second a full handshake, checked in full.
TEST_F(TlsClientTest, ASessionIsResumedOnlyUnderTheNameAndRulesItWasMadeUnder) {
  const CTestPki& stranger = GetPkis().stranger;
  const CServerIdentity strangerIdentity{stranger.IssueLeaf({}), {stranger.Intermediate(), stranger.Root()}};
  struct Case {
    // firstVerify is the flag for the first connect, change is applied before the second, and
    // secondConnects tells whether that one should succeed. With "verification switched on", a
    // session made without a check must not spare the second connect its check, so it fails.
    const char* why;
    CServerIdentity identity;
    const char* firstVerify;
    std::function<void(CTlsClientParameters&)> change;
    bool secondConnects;
  } cases[] = {
      {"a new parameter set", GoodIdentity(), "Y", [](CTlsClientParameters& p) { ++p.parameterChanges; }, true},
      {"verification switched on", strangerIdentity, "N", [](CTlsClientParameters& p) { p.verifySslCertificate = "Y"; },
       false},
      {"verification switched off", GoodIdentity(), "Y", [](CTlsClientParameters& p) { p.verifySslCertificate = "N"; },
       true},
      {"a failed certificate check keeps nothing", strangerIdentity, "Y", [](CTlsClientParameters&) {}, false},
  };
  for (Case& c : cases) {
    // Builds the parameters anew, so a change made by the previous case doesn't carry over.
    m_parameters = CTlsClientParameters{c.firstVerify, "3"};
    ResumingServer server(c.identity);
    ASSERT_TRUE(server.Start(2));
    auto client = MakeDatawire(server.Port());
    // The result is left unchecked because it differs by case: with the stranger's certificate and
    // "Y", even the first connect is refused.
    Exchange(*client);
    c.change(m_parameters);
    EXPECT_EQ(Exchange(*client) == kReceiveDone, c.secondConnects) << c.why << ": " << client->GetLastErrorText();
    EXPECT_FALSE(client->SessionResumed()) << c.why;
    client.reset();
    std::vector<SeenConnection> seen = server.Join();
    // Two entries are expected even where the client refuses the certificate, because the server
    // has finished its side of the handshake by then.
    ASSERT_EQ(seen.size(), 2u) << c.why;
    EXPECT_FALSE(seen[1].reused) << c.why;
  }
}

TEST_F(TlsClientTest, AnotherPortDoesNotResumeTheSession) {
  // With shared keys the second server could accept a ticket from the first. A full handshake
  // there shows that the client itself keeps sessions of different ports apart.
  const std::string sharedKeys = tlspeer::NewTicketKeys();
  ResumingServer first(GoodIdentity(), sharedKeys);
  ResumingServer second(GoodIdentity(), sharedKeys);
  ASSERT_TRUE(first.Start(1));
  ASSERT_TRUE(second.Start(1));
  auto client = MakeDatawire(first.Port());
  EXPECT_EQ(Exchange(*client), kReceiveDone);
  client->SetPort(second.Port());
  EXPECT_EQ(Exchange(*client), kReceiveDone);
  EXPECT_FALSE(client->SessionResumed());
  client.reset();
  EXPECT_FALSE(second.Join().at(0).reused);
}

TEST_F(TlsClientTest, ATlsErrorDropsTheSession) {
  ResumingServer server(GoodIdentity());
  // Index 1 is the second connection: the first makes the session, the second resumes it and meets
  // the error, and the third must start afresh.
  server.GarbageAt(1);
  ASSERT_TRUE(server.Start(3));
  auto client = MakeDatawire(server.Port());
  EXPECT_EQ(Exchange(*client), kReceiveDone);
  EXPECT_EQ(Exchange(*client), kReceiveDecryptFailed);
  // Still tells how the last connect went, although the receive after it failed.
  EXPECT_TRUE(client->SessionResumed());
  EXPECT_EQ(Exchange(*client), kReceiveDone);
  EXPECT_FALSE(client->SessionResumed());
  client.reset();
  std::vector<SeenConnection> seen = server.Join();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen[1].reused);
  EXPECT_FALSE(seen[2].reused) << "the session that met the error is not offered again";
}

TEST_F(TlsClientTest, ClientNamesItsKeyExchangeGroupsX25519ThenP256ThenP384) {
  // With "P-384:P-256" the server names P-384 first, yet P-256 is agreed, so the client's order
  // counts. P-384 is used when the server has nothing else. prime256v1 and secp384r1 are OpenSSL's
  // names for P-256 and P-384.
  struct Case {
    const char* serverGroups;
    const char* agreed;
  } cases[] = {
      {"X25519:P-256:P-384", "X25519"},
      {"P-384:P-256", "prime256v1"},
      {"P-384", "secp384r1"},
  };
  for (const Case& c : cases) {
    // A copy, so the groups set here don't reach the identity of another case or test.
    CServerIdentity identity = GoodIdentity();
    identity.groups = c.serverGroups;
    ResumingServer server(identity);
    ASSERT_TRUE(server.Start(1));
    auto client = MakeDatawire(server.Port());
    EXPECT_EQ(Exchange(*client), kReceiveDone) << c.serverGroups;
    client.reset();
    // at(0) throws when no handshake finished, so a failed connection is reported as a failure and
    // not read from an empty list.
    EXPECT_EQ(server.Join().at(0).group, c.agreed) << c.serverGroups;
  }
}

TEST_F(TlsClientTest, StopEventEndsADecryptingReceive) {
  CTlsTestServer server(GoodIdentity());
  ASSERT_TRUE(server.Start([](CTlsPeerConnection& peer) {
    peer.Handshake();
    peer.WaitForClientClose(60000);
  }));
  auto client = MakeDatawire(server.Port());
  ASSERT_TRUE(client->Connect()) << client->GetLastErrorText();
  // The tick stands still, so only the stop event can end the receive.
  testsupport::CFixedTick tick(1000);
  // A plain int is enough: the receiver writes it, and this thread reads it after join.
  int result = -1;
  platform::CEvent ended(true);
  std::thread receiver([&] {
    int count = 0;
    result = client->ReceiveAndDecrypt(&count, 120000);
    ended.Set();
  });
  // The test doesn't wait for the receiver to get going, so the stop may come just before the
  // receive or during it. Both must end it.
  g_ValueLinkStopEvent.Set();
  const bool endedByTheStop = ended.Wait(testsupport::kStopWaitMs) == platform::WAIT_OBJECT_0;
  tick.Advance(120001);  // lets a receive that ignored the event end on its budget
  receiver.join();
  // The event is global and would otherwise end receives in later tests as well.
  g_ValueLinkStopEvent.Reset();
  EXPECT_TRUE(endedByTheStop) << "the receive waited for its budget";
  // A receive ended by the stop event reports the same result as one that ran out of time.
  EXPECT_EQ(result, kReceiveTimeout);
  client->Disconnect();
}

}  // namespace
