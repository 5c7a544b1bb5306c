// The encrypted road of one request: a lane (the lane-side crypto library) wraps a session key
// under the server's public key and encrypts its request; the record decrypts and validates
// it, builds the host message, reads the host's answer and encrypts the reply, which the lane
// decrypts again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/CryptoService.h"
#include "core/TextHelpers.h"
#include "engine/CmdResponse.h"
#include "engine/Request.h"
#include "platform/Settings.h"
#include "tests/engine/MerchantParamsFixture.h"
#include "tests/support/FixedClock.h"
#include "tools/lanecrypto/LaneCrypto.h"

namespace {

// A swiped sale: Track2 carries the expiry, year first, and there is no ExpDate. Its MerchantID
// differs from the one installed for the whole-road test, so the host message and the reply show
// which of the two was used.
const std::string kSale = std::string("TStream=Transaction") + FS + "MerchantID=12345" + FS + "TranType=PrePaid" + FS +
                          "TranCode=Sale" + FS + "InvoiceNo=1001" + FS + "RefNo=77" + FS +
                          "Track2=6006491234567890=2512101" + FS + "Purchase=12.34" + FS + "OperatorID=OP1";

}  // namespace

// The crypto service and its key folder last for the whole suite, which is why s_keys is static.
// Each test gets its own session key and, from the base class, its own working folder.
class RequestCryptoTest : public MerchantParamsTest {
protected:
  static void SetUpTestSuite() {
    s_keys = new testsupport::CTempFolder;
    platform::CSettings& settings = platform::GetSettings();
    settings.Set("crypto", "key_store_dir", s_keys->Path());
    settings.Set("crypto", "lane_passphrase", "engine test lane phrase");
    settings.Set("crypto", "portal_passphrase", "engine test portal phrase");
    settings.Set("crypto", "passphrase_even_add", "1");
    settings.Set("crypto", "passphrase_odd_add", "2");
    // Started last, when the key folder and the phrases are already set.
    ASSERT_TRUE(g_CryptoService.StartCrypto());
  }
  static void TearDownTestSuite() {
    // The service stops before its key folder is deleted.
    g_CryptoService.StopCrypto();
    delete s_keys;
    s_keys = nullptr;
  }

  // Plays the lane's part: it reads the server's public key from its text form, wraps a fresh
  // session key under it and frames the result as DC1, hex digits, DC2. A failed ASSERT here keeps
  // the test body from running without a key.
  void SetUp() override {
    lanecrypto::CLanePublicKey server;
    std::string error;
    ASSERT_TRUE(lanecrypto::ParsePublicKeyText(g_CryptoService.GetPublicKeyString(), &server, &error)) << error;
    m_sessionKey = lanecrypto::MakeSessionKey();
    lanecrypto::Bytes blob;
    ASSERT_TRUE(lanecrypto::WrapSessionKey(server, m_sessionKey, &blob));
    m_keyBlock = std::string(1, DC1) + lanecrypto::ToHex(blob) + DC2;
  }

  // header FS '2' STX key-block payload, as the session hands it over (without ETX).
  std::string Envelope(const std::string& plain, const std::string& header = "LANE01") const {
    return header + FS + "2" + STX + m_keyBlock + lanecrypto::EncryptPayload(m_sessionKey, plain);
  }

  lanecrypto::Bytes m_sessionKey;
  // Includes its DC1 and DC2, so a test can put it anywhere in a message.
  std::string m_keyBlock;
  static testsupport::CTempFolder* s_keys;
};

testsupport::CTempFolder* RequestCryptoTest::s_keys = nullptr;

TEST_F(RequestCryptoTest, KeyBlockAnywhereDecryptsTheSamePayload) {
  // Encrypted once, so the five messages differ only in what surrounds the same payload. The fifth
  // also has stray characters between the type and STX, which must not matter.
  const std::string payload = lanecrypto::EncryptPayload(m_sessionKey, kSale);
  const std::vector<std::string> messages = {
      std::string("H") + FS + "2" + STX + m_keyBlock + payload,
      std::string("H") + FS + "2" + STX + payload + m_keyBlock,
      std::string("H") + FS + "2" + STX + payload.substr(0, 10) + m_keyBlock + payload.substr(10),
      std::string("H") + FS + "2" + m_keyBlock + STX + payload,
      std::string("H") + FS + "2x" + m_keyBlock + "y" + STX + payload,
  };
  for (const auto& message : messages) {
    CRequest r;
    r.Load(message);
    EXPECT_EQ(r.m_nRequestState, REQSTATE_ACCEPTED) << r.m_nErrorCode;
    EXPECT_EQ(r.GetRequestText(), kSale);
    EXPECT_EQ(r.m_strEnvelopeHeader, "H");
    EXPECT_EQ(r.m_nTranCode, TRAN_SALE);
    EXPECT_EQ(r.m_strAcctNo, "6006491234567890");
    EXPECT_EQ(r.m_strExpDate, "1225");
    EXPECT_TRUE(r.m_bSwiped);
  }
}

TEST_F(RequestCryptoTest, RefusalsAfterDecryption) {
  // 4011 stands for a key block or payload that cannot be decrypted; the other codes come from
  // validating the decrypted text. The zero-byte row passes 20 bytes, TStream=Transaction and the
  // zero; the text ends there, so MerchantID counts as missing and the code is 4018. In the row
  // with two Purchase pairs the later one wins. Cutting the key block at 40 leaves DC1 and 39 hex
  // digits, an odd number.
  struct Case {
    const char* why;
    std::string message;
    int error;
  } cases[] = {
      {"garbage text", Envelope("\x01\x02\xFF garbage = text"), 4019},
      {"validation refusal", Envelope(kSale + FS + "Purchase=-5.00"), 100211},
      {"32767-byte payload text", Envelope(std::string(16000, 'Q')), 4019},
      {"payload text cut at a zero byte", Envelope(std::string("TStream=Transaction\0", 20) + kSale), 4018},
      {"payload of lower-case hex", std::string("H") + FS + "2" + STX + m_keyBlock + "abcdef0123", 4019},
      {"odd payload", std::string("H") + FS + "2" + STX + m_keyBlock + "ABC", 4011},
      {"empty payload", std::string("H") + FS + "2" + STX + m_keyBlock, 4011},
      {"key block that does not import", std::string("H") + FS + "2" + STX + DC1 + "0102030405060708" + DC2 + "AB",
       4011},
      {"key block cut short",
       std::string("H") + FS + "2" + STX + m_keyBlock.substr(0, 40) + DC2 +
           lanecrypto::EncryptPayload(m_sessionKey, kSale),
       4011},
  };
  for (const auto& c : cases) {
    CRequest r;
    r.Load(c.message);
    EXPECT_EQ(r.m_nRequestState, REQSTATE_ERROR) << c.why;
    EXPECT_EQ(r.m_nErrorCode, c.error) << c.why;
  }
}

TEST_F(RequestCryptoTest, WholeRoadOfAnApprovedSale) {
  testsupport::CFixedClock clock(1766146234);
  InstallParams("99012345678", "12345678901", "0001", "0");
  CRequest r;
  r.Load(Envelope(kSale));
  ASSERT_EQ(r.m_nRequestState, REQSTATE_ACCEPTED) << r.m_nErrorCode;
  r.m_strClientId = "127.0.0.1:0009";

  ASSERT_TRUE(r.CreateHostMessage());
  // Three characters, 11 digits and FS make 15. The id is the installed one, not the 12345 of the
  // request.
  EXPECT_EQ(r.m_HostData.strHostRequest.substr(0, 15), "SV.99012345678" + std::string(1, FS));

  // Each part opens with a two-digit number: 39 carries the result 00, which becomes Approved, and
  // 76 carries 1066, which becomes the balance 10.66.
  r.m_HostData.strRawHostReply = std::string("3900") + FS + "38AUTH01" + FS + "706006491234567890" + FS + "761066";
  r.ParseHostResponse();
  const std::string frame = r.GetResponseText();
  // Five bytes in front and ETX behind make 6; with fewer, size() - 6 below would wrap around.
  ASSERT_GE(frame.size(), 6u);
  EXPECT_EQ(frame.substr(0, 5), std::string(1, FS) + "200" + STX);
  EXPECT_EQ(frame.back(), ETX);

  std::string reply;
  ASSERT_TRUE(lanecrypto::DecryptReply(m_sessionKey, frame.substr(5, frame.size() - 6), &reply));
  EXPECT_EQ(reply, r.BuildResponse());
  EXPECT_NE(reply.find("\t\t<MerchantID>99012345678</MerchantID>\r\n"), std::string::npos);
  EXPECT_NE(reply.find("\t\t<CmdStatus>Approved</CmdStatus>\r\n"), std::string::npos);
  EXPECT_NE(reply.find("\t\t<RefNo>600649123456****</RefNo>\r\n"), std::string::npos);
  EXPECT_NE(reply.find("\t\t\t<Balance>10.66</Balance>\r\n"), std::string::npos);
  EXPECT_EQ(r.m_nRequestState, REQSTATE_ACCEPTED);
  EXPECT_FALSE(r.MustReverseUndeliveredReply());
}

TEST_F(RequestCryptoTest, DeclinedReplyIsEncryptedToo) {
  CRequest r;
  // The header is chosen for its <, > and &, which the reply must escape when it echoes them.
  r.Load(Envelope(kSale, "<T&1>"));
  ASSERT_EQ(r.m_nRequestState, REQSTATE_ACCEPTED);
  // No host message was built here: the raw reply alone is enough for ParseHostResponse, and 05
  // becomes 05:EXPIRED CARD.
  r.m_HostData.strRawHostReply = "3905";
  r.ParseHostResponse();
  const std::string frame = r.GetResponseText();
  std::string reply;
  ASSERT_TRUE(lanecrypto::DecryptReply(m_sessionKey, frame.substr(5, frame.size() - 6), &reply));
  EXPECT_NE(reply.find("\t\t<CmdStatus>Declined</CmdStatus>\r\n\t\t<TextResponse>05:EXPIRED CARD</TextResponse>\r\n"
                       "\t\t<UserTraceData>&lt;T&amp;1&gt;</UserTraceData>\r\n"),
            std::string::npos);
}
