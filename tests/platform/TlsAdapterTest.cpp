// The TLS layer driven the way the host-side clients drive it, against a server engine over
// in-memory bytes, so each test decides exactly which bytes the client sees.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/Tls.h"
#include "tests/platform/TlsTestClient.h"
#include "tools/tlspeer/TestPki.h"
#include "tools/tlspeer/TlsServerEngine.h"

namespace {

using namespace platform;
using tlspeer::CServerIdentity;
using tlspeer::CTestPki;
using tlspeer::CTlsServerEngine;
using tlstest::Client;
using tlstest::Handshake;
using tlstest::kRequirements;

// Built on first use and then shared, so the leaf and the intermediate in Identity come from the
// same issuer.
const CTestPki& Pki() {
  static const CTestPki pki;
  return pki;
}

// The leaf is issued once, but the identity is returned by value, so a test can set ticket keys or
// a version range on its own copy without affecting other tests.
CServerIdentity Identity() {
  static const tlspeer::CIssued leaf = Pki().IssueLeaf({});
  return CServerIdentity{leaf, {Pki().Intermediate()}};
}

// Handshake appends the tail to the server's flight once the server reports it is done, so the
// client's last step sees both together. The tail's header announces 0x20 bytes but only two
// follow. Its length is given explicitly because the literal holds a zero byte, which would
// otherwise cut it to three bytes.
TEST(TlsAdapter, HandshakeSendsSniAndKeepsBytesAfterFinishedAsExtra) {
  Client client;
  CTlsServerEngine server(Identity());
  uint32_t extra = 0;
  // The tail is 7 bytes of a following record: reported as extra, never consumed.
  Handshake(client, server, std::string("\x17\x03\x03\x00\x20zz", 7), &extra);
  EXPECT_EQ(extra, 7u);
  EXPECT_EQ(server.ServerName(), "localhost");
}

// Sessions are kept only when asked, under the context's name, and offered only under it.
TEST(TlsAdapter, ASessionKeptUnderItsNameIsOfferedUnderThatNameOnly) {
  CServerIdentity identity = Identity();
  // Each step below builds a new server engine. Copies of this identity carry the same ticket
  // keys, so a later engine can accept a ticket that an earlier one issued.
  identity.ticketKeys = tlspeer::NewTicketKeys();
  Client client;
  // The rows depend on their order, as each starts from what the earlier ones left in the cache.
  // The session kept in step 1 is still there in step 5, after the steps for "b" and the empty
  // name, and is gone in step 6 because step 5 dropped it.
  struct Step {
    const char* name;
    uint32_t control;  // applied after the handshake (0: none)
    bool emptyBefore;  // SslEmptyCache before the handshake
    bool resumed;
  } steps[] = {
      {"a", 0, false, false},                              // nothing kept yet
      {"a", SSL_SESSION_ENABLE_RECONNECTS, false, false},  // kept now
      {"a", 0, false, true},                               // offered and taken up
      {"b", 0, false, false},                              // another name
      {"", SSL_SESSION_ENABLE_RECONNECTS, false, false},   // no name keeps nothing
      {"a", SSL_SESSION_DISABLE_RECONNECTS, false, true},  // resumed, then dropped
      {"a", SSL_SESSION_ENABLE_RECONNECTS, false, false},  // kept again
      {"a", 0, true, false},                               // the cache was emptied
  };
  int index = 0;
  for (const Step& step : steps) {
    if (step.emptyBefore) {
      EXPECT_TRUE(SslEmptyCache(&client.credentials));
    }
    CTlsServerEngine server(identity);
    // Set before the handshake because Start reads it. An empty name makes Start pass no name
    // buffer at all.
    client.sessionName = step.name;
    Handshake(client, server);
    EXPECT_EQ(client.Resumed(), step.resumed) << "step " << index;
    // Both ends must agree, so a client that merely claims to have resumed would be caught here.
    EXPECT_EQ(server.SessionReused(), step.resumed) << "step " << index;
    // The session control needs the finished context, so it has to run before EndContext deletes
    // that context.
    if (step.control != 0) {
      EXPECT_EQ(client.SessionControl(step.control), SEC_E_OK);
    }
    client.EndContext();
    ++index;
  }
}

// The server learns the name from the ClientHello alone, so feeding it the first token is enough
// and the handshake need not finish.
TEST(TlsAdapter, NoSniForAnAddressLiteral) {
  Client client;
  CTlsServerEngine server(Identity());
  std::string token;
  ASSERT_EQ(client.Start("127.0.0.1", &token), SEC_I_CONTINUE_NEEDED);
  ASSERT_TRUE(server.Feed(token));
  EXPECT_EQ(server.ServerName(), "");
}

TEST(TlsAdapter, OnlyTls12IsSpoken) {
  {
    Client client;
    // The server would accept anything from TLS 1.0 to 1.3, so settling on 1.2 shows that the
    // limit comes from the client.
    CServerIdentity wide = Identity();
    wide.minVersion = TLS1_VERSION;
    wide.maxVersion = TLS1_3_VERSION;
    CTlsServerEngine server(wide);
    Handshake(client, server);
    EXPECT_EQ(server.Version(), TLS1_2_VERSION);
  }
  // The server is pinned to one version the client does not speak. Where the refusal arises
  // depends on the version, so any failure status is accepted.
  for (int version : {TLS1_VERSION, TLS1_1_VERSION, TLS1_3_VERSION}) {
    Client client;
    CServerIdentity only = Identity();
    only.minVersion = version;
    only.maxVersion = version;
    CTlsServerEngine server(only);
    std::string token;
    ASSERT_EQ(client.Start("localhost", &token), SEC_I_CONTINUE_NEEDED);
    server.Feed(token);  // the server refuses, or answers with a version the client refuses
    EXPECT_TRUE(SecFailed(client.Step(server.TakeOutput(), &token))) << version;
  }
}

TEST(TlsAdapter, PartialRecordIsIncompleteAndConsumesNothing) {
  Client client;
  CTlsServerEngine server(Identity());
  std::string token;
  ASSERT_EQ(client.Start("localhost", &token), SEC_I_CONTINUE_NEEDED);
  ASSERT_TRUE(server.Feed(token));
  std::string flight = server.TakeOutput();
  // A record is a 5-byte header plus a body whose length stands big-endian in bytes 3 and 4: 0x00
  // 0x5A gives 5 + 90 = 95. The casts keep bytes of 0x80 and above from turning negative.
  size_t first = 5 + ((static_cast<unsigned char>(flight[3]) << 8) | static_cast<unsigned char>(flight[4]));
  ASSERT_GT(flight.size(), first);  // the server's flight spans several records
  // Within the first record: incomplete, no token, nothing consumed.
  for (size_t cut : {size_t{3}, size_t{5}, first - 1}) {
    // The cuts fall inside the header, right after it, and one byte short of the whole record.
    // Presetting "x" makes the empty check prove that the step cleared the token. Each pass starts
    // again from byte 0, since an incomplete step has taken nothing.
    std::string got = "x";
    EXPECT_EQ(client.Step(flight.substr(0, cut), &got), SEC_E_INCOMPLETE_MESSAGE) << cut;
    EXPECT_TRUE(got.empty());
  }
  // All but the last byte: the whole records are consumed, the cut one comes back as extra.
  uint32_t extra = 0;
  std::string got = "x";
  ASSERT_EQ(client.Step(flight.substr(0, flight.size() - 1), &got, &extra), SEC_I_CONTINUE_NEEDED);
  // The extra count locates the start of the cut record, at flight.size() - 1 - extra. With a
  // 2000-byte flight and 8 extra bytes, the next call sends from offset 1991: those 8 bytes and
  // the one held back.
  ASSERT_GT(extra, 0u);
  EXPECT_TRUE(got.empty());
  // The extra bytes completed by the last one finish the flight: the client answers.
  EXPECT_EQ(client.Step(flight.substr(flight.size() - 1 - extra), &token, &extra), SEC_I_CONTINUE_NEEDED);
  EXPECT_EQ(extra, 0u);
  EXPECT_FALSE(token.empty());  // ClientKeyExchange, ChangeCipherSpec, Finished
}

// No server engine is needed, as the reply is plain HTTP text. Its first byte, 'H' (0x48), is not
// a TLS record type, so the client must report an illegal message instead of waiting for more
// bytes.
TEST(TlsAdapter, GarbageFailsTheHandshakeWithAnAlert) {
  Client client;
  std::string token;
  ASSERT_EQ(client.Start("localhost", &token), SEC_I_CONTINUE_NEEDED);
  uint32_t attributes = 0;
  EXPECT_EQ(client.Step("HTTP/1.1 400 Bad Request\r\n\r\n", &token, nullptr, &attributes), SEC_E_ILLEGAL_MESSAGE);
}

// The alert is written by hand: type 0x15, version 3.3, length 2, then level 2 (fatal) and
// description 0x28 (40). The explicit length of 7 is needed because of the zero byte in the
// header.
TEST(TlsAdapter, FatalAlertFromServerFailsTheHandshake) {
  Client client;
  std::string token;
  ASSERT_EQ(client.Start("localhost", &token), SEC_I_CONTINUE_NEEDED);
  // handshake_failure alert
  EXPECT_TRUE(SecFailed(client.Step(std::string("\x15\x03\x03\x00\x02\x02\x28", 7), &token)));
}

TEST(TlsAdapter, DecryptsOneRecordPerCallWithTheRestAsExtra) {
  Client client;
  CTlsServerEngine server(Identity());
  Handshake(client, server);
  // Two sealed records in one buffer, as a single socket read may deliver them.
  std::string both = server.Seal("first");
  both += server.Seal("second");
  std::string data, extra;
  ASSERT_EQ(client.Decrypt(both, &data, &extra), SEC_E_OK);
  EXPECT_EQ(data, "first");
  ASSERT_FALSE(extra.empty());
  // Copied because Decrypt works on its input in place and clears the extra string before filling
  // it, so one string cannot serve as both.
  std::string rest = extra;
  ASSERT_EQ(client.Decrypt(rest, &data, &extra), SEC_E_OK);
  EXPECT_EQ(data, "second");
  EXPECT_TRUE(extra.empty());
}

TEST(TlsAdapter, SplitRecordIsIncompleteUntilWhole) {
  Client client;
  CTlsServerEngine server(Identity());
  Handshake(client, server);
  std::string record = server.Seal("split me");
  std::string data, extra;
  // Cuts at 1 and 4 leave the header unfinished, 5 gives the header without a body, and the last
  // lacks one byte. The whole record is then passed from its start, so the failed attempts must
  // not have advanced the context.
  for (size_t cut : {size_t{1}, size_t{4}, size_t{5}, record.size() - 1}) {
    std::string part = record.substr(0, cut);
    EXPECT_EQ(client.Decrypt(part, &data, &extra), SEC_E_INCOMPLETE_MESSAGE) << cut;
  }
  ASSERT_EQ(client.Decrypt(record, &data, &extra), SEC_E_OK);
  EXPECT_EQ(data, "split me");
}

TEST(TlsAdapter, CloseNotifyExpiresTheContext) {
  Client client;
  CTlsServerEngine server(Identity());
  Handshake(client, server);
  std::string bytes = server.Seal("last words");
  // The close_notify shares the buffer with the data. The first call must still deliver the data
  // and hand the alert back as extra; only the second call reports the end.
  bytes += server.CloseNotify();
  std::string data, extra;
  ASSERT_EQ(client.Decrypt(bytes, &data, &extra), SEC_E_OK);
  EXPECT_EQ(data, "last words");
  std::string rest = extra;
  EXPECT_EQ(client.Decrypt(rest, &data, &extra), SEC_I_CONTEXT_EXPIRED);
  EXPECT_TRUE(data.empty());
}

TEST(TlsAdapter, AlteredRecordFailsToDecrypt) {
  Client client;
  CTlsServerEngine server(Identity());
  Handshake(client, server);
  std::string record = server.Seal("tamper");
  // Flips one bit near the end of the body and leaves the header alone, so the record is still
  // complete and has to be rejected for its content.
  record[record.size() - 3] ^= 0x40;
  std::string data, extra;
  EXPECT_TRUE(SecFailed(client.Decrypt(record, &data, &extra)));
}

TEST(TlsAdapter, HelloRequestAsksForRenegotiationAndTheNewHandshakeCompletes) {
  Client client;
  CTlsServerEngine server(Identity());
  Handshake(client, server);
  std::string request = server.HelloRequest();
  ASSERT_FALSE(request.empty());
  std::string data, extra;
  // Renegotiation is reported by the decrypt call, and the caller then goes back to handshake
  // steps on the same context.
  ASSERT_EQ(client.Decrypt(request, &data, &extra), SEC_I_RENEGOTIATE);
  // Empty input: the new ClientHello.
  std::string token;
  ASSERT_EQ(client.Step("", &token), SEC_I_CONTINUE_NEEDED);
  ASSERT_FALSE(token.empty());
  SECURITY_STATUS status = SEC_I_CONTINUE_NEEDED;
  // The limit of ten rounds turns an exchange that never settles into a failed assertion instead
  // of an endless loop.
  for (int round = 0; round < 10 && status == SEC_I_CONTINUE_NEEDED; ++round) {
    ASSERT_TRUE(server.Feed(token)) << server.LastError();
    status = client.Step(server.TakeOutput(), &token);
  }
  ASSERT_EQ(status, SEC_E_OK);
  // A step that returns SEC_E_OK may still leave a last client flight in the token, so it goes to
  // the server before any data is sealed.
  ASSERT_TRUE(server.Feed(token));
  std::string after = server.Seal("after renegotiation");
  ASSERT_EQ(client.Decrypt(after, &data, &extra), SEC_E_OK);
  EXPECT_EQ(data, "after renegotiation");
}

TEST(TlsAdapter, EncryptMakesOneRecordOfAtMostTheMaximumMessage) {
  Client client;
  CTlsServerEngine server(Identity());
  Handshake(client, server);
  SecPkgContext_StreamSizes sizes;
  ASSERT_EQ(client.table->QueryContextAttributesA(&client.context, SECPKG_ATTR_STREAM_SIZES, &sizes), SEC_E_OK);
  // 16384 is 2^14, the most plaintext a TLS record may carry.
  EXPECT_EQ(sizes.cbMaximumMessage, 16384u);
  std::string plain(16384, 'p');
  std::string record;
  ASSERT_EQ(client.Encrypt(plain, &record), SEC_E_OK);
  ASSERT_GE(record.size(), 5u);
  EXPECT_EQ(static_cast<unsigned char>(record[0]), 0x17);
  size_t body = (static_cast<unsigned char>(record[3]) << 8) | static_cast<unsigned char>(record[4]);
  EXPECT_EQ(record.size(), body + 5);  // exactly one record
  ASSERT_TRUE(server.Feed(record));
  EXPECT_EQ(server.TakePlaintext(), plain);
  // One byte over the maximum is refused, not split into two records, so callers have to divide
  // longer data themselves.
  EXPECT_EQ(client.Encrypt(std::string(16385, 'p'), &record), SEC_E_BUFFER_TOO_SMALL);
}

TEST(TlsAdapter, ShutdownTokenIsTheCloseNotify) {
  Client client;
  CTlsServerEngine server(Identity());
  Handshake(client, server);
  // Shutdown takes two calls: the control token marks the context, then a call without input
  // produces the bytes to send.
  uint32_t value = SCHANNEL_SHUTDOWN;
  SecBuffer control{sizeof(value), SECBUFFER_TOKEN, &value};
  SecBufferDesc controlDesc{SECBUFFER_VERSION, 1, &control};
  ASSERT_EQ(client.table->ApplyControlToken(&client.context, &controlDesc), SEC_E_OK);
  std::string token;
  // Starts empty because kRequirements asks the layer to allocate the token; TakeToken copies it
  // and frees it.
  SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
  SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &out};
  uint32_t attributes = 0;
  ASSERT_EQ(client.table->InitializeSecurityContextA(&client.credentials, &client.context, nullptr, kRequirements,
                                                     SECURITY_NATIVE_DREP, nullptr, nullptr, &outDesc, &attributes),
            SEC_E_OK);
  client.TakeToken(out, &token);
  ASSERT_FALSE(token.empty());
  bool closed = false;
  ASSERT_TRUE(server.Feed(token));
  server.TakePlaintext(&closed);
  EXPECT_TRUE(closed);
}

TEST(TlsAdapter, CredentialsRefuseOtherPackagesProtocolsAndUnreadableCaFiles) {
  PSecurityFunctionTableA table = InitSecurityInterfaceA();
  CredHandle handle;
  SCHANNEL_CRED record;
  // The protocol is one the adapter accepts, so the package name alone causes the first refusal.
  // The copy made for the CA file case keeps it for the same reason.
  record.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
  EXPECT_EQ(table->AcquireCredentialsHandleA("Kerberos", SECPKG_CRED_OUTBOUND, &record, &handle),
            SEC_E_SECPKG_NOT_FOUND);
  SCHANNEL_CRED oldOnly;
  oldOnly.grbitEnabledProtocols = SP_PROT_TLS1_CLIENT | SP_PROT_TLS1_1_CLIENT;
  EXPECT_EQ(table->AcquireCredentialsHandleA(UNISP_NAME_A, SECPKG_CRED_OUTBOUND, &oldOnly, &handle),
            SEC_E_ALGORITHM_MISMATCH);
  SCHANNEL_CRED badFile = record;
  badFile.pszCaFile = "/nonexistent/ca.pem";
  EXPECT_EQ(table->AcquireCredentialsHandleA(UNISP_NAME_A, SECPKG_CRED_OUTBOUND, &badFile, &handle),
            SEC_E_NO_CREDENTIALS);
  // Holds after all three refusals, so there is no handle to free.
  EXPECT_EQ(handle.impl, nullptr);
}

}  // namespace
