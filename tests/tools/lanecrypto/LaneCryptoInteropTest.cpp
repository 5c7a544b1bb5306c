// The lane's half against the server's crypto service: a lane built from the documented
// layouts must log in and exchange requests with a server on a fresh key store.
#include <gtest/gtest.h>

#include "core/CryptoService.h"
#include "core/HexConverter.h"
#include "core/TextHelpers.h"
#include "platform/Settings.h"
#include "tests/support/TempFolder.h"
#include "tools/lanecrypto/LaneCrypto.h"

using namespace lanecrypto;

namespace {
// Plays a lane against a started CCryptoService: what one side encrypts, the other must decrypt or
// reproduce byte for byte. The constructor stores the passphrases and the add values 5 and 11
// before SetUp starts the service, and the tests derive the lane's keys from the same values.
// Member order matters, because the folder must exist before the members built from its path and
// is destroyed after them.
class LaneCryptoInteropTest : public ::testing::Test {
protected:
  LaneCryptoInteropTest() : m_work(m_folder.Path()), m_service(nullptr, &m_settings, m_folder.Path() + "/keys") {
    m_settings.Set("crypto", "lane_passphrase", "shared by the lanes");
    m_settings.Set("crypto", "portal_passphrase", "shared with the portal");
    m_settings.Set("crypto", "passphrase_even_add", "5");
    m_settings.Set("crypto", "passphrase_odd_add", "11");
  }
  void SetUp() override { ASSERT_TRUE(m_service.StartCrypto()); }
  // gtest calls TearDown even when SetUp failed, so StopCrypto can also follow a failed start.
  void TearDown() override { m_service.StopCrypto(); }

  testsupport::CTempFolder m_folder;
  testsupport::CWorkFolderScope m_work;
  platform::CSettings m_settings;
  CCryptoService m_service;
};
}  // namespace

TEST_F(LaneCryptoInteropTest, LaneAnswersTheServersChallengeAndNonce) {
  unsigned char challenge[16];
  ASSERT_TRUE(m_service.GenRandom(16, challenge));
  // The key string brings its own DC1 and DC2, so only the RS and US around the challenge are
  // added here.
  const std::string greeting = std::string("CONNECTED to QVT_IP! -- Password ?") + m_service.GetPublicKeyString() + RS +
                               CHexConverter().BytesToHex(16, challenge) + US;
  CGreeting parsed;
  std::string error;
  ASSERT_TRUE(ParseGreeting(greeting, &parsed, &error)) << error;
  EXPECT_EQ(1024u, parsed.key.bits);
  EXPECT_EQ(65537u, parsed.key.exponent);

  const Bytes laneKey = DeriveChallengeKey("shared by the lanes", 5, 11);
  // Computed from the parsed copy, because the service call below encrypts the challenge array in
  // place and so destroys the original.
  const std::string answer = AnswerChallenge(laneKey, parsed.challenge);
  uint32_t length = 16;
  ASSERT_TRUE(m_service.EncryptClientChallenge(challenge, length, 16));
  EXPECT_EQ(CHexConverter().BytesToHex(16, challenge), answer);
  // One add value off by one must give a different answer, which shows that the key really depends
  // on it.
  EXPECT_NE(answer, AnswerChallenge(DeriveChallengeKey("shared by the lanes", 5, 12), parsed.challenge));

  // The nonce the lane sends comes back encrypted under the same key.
  const Bytes nonce = MakeSessionKey();
  unsigned char buffer[256] = {};
  std::copy(nonce.begin(), nonce.end(), buffer);
  // length goes in as the number of data bytes and is read back as the size of the result; 256 is
  // the room in the buffer.
  length = static_cast<uint32_t>(nonce.size());
  ASSERT_TRUE(m_service.EncryptClientChallenge(buffer, length, 256));
  EXPECT_EQ(AnswerChallenge(laneKey, nonce), CHexConverter().BytesToHex(length, buffer));

  Bytes portalChallenge(16, 0x5A);
  unsigned char portal[16];
  std::copy(portalChallenge.begin(), portalChallenge.end(), portal);
  length = 16;
  ASSERT_TRUE(m_service.EncryptPortalChallenge(portal, length, 16));
  // The portal has its own passphrase but shares the add values 5 and 11 with the lanes.
  EXPECT_EQ(AnswerChallenge(DeriveChallengeKey("shared with the portal", 5, 11), portalChallenge),
            CHexConverter().BytesToHex(16, portal));
}

TEST_F(LaneCryptoInteropTest, RequestsAndRepliesCrossUnderTheLanesSessionKey) {
  CLanePublicKey server;
  std::string error;
  ASSERT_TRUE(ParsePublicKeyText(m_service.GetPublicKeyString(), &server, &error)) << error;
  for (size_t size : {1u, 300u, 32767u}) {
    const Bytes session = MakeSessionKey();
    Bytes blob;
    ASSERT_TRUE(WrapSessionKey(server, session, &blob));
    std::string request = "TStream=Transaction\x1CTranType=PrePaid\x1C";
    // Cuts or fills the text to the wanted size: for 1 only "T" is left, for the others "r" is
    // added up to the end.
    request.resize(size, 'r');
    std::string decrypted;
    // The service gets the session key only inside the wrapped blob and has to unwrap it with its
    // private key before it can read the request.
    ASSERT_TRUE(m_service.DecryptWithSessionKey(blob.data(), static_cast<uint32_t>(blob.size()),
                                                EncryptPayload(session, request), decrypted));
    EXPECT_EQ(request, decrypted) << size;

    const std::string reply = "<RStream><CmdResponse><ResponseOrigin>Server</ResponseOrigin></CmdResponse></RStream>";
    std::string hex;
    // The reply reuses the blob of the request, so it is encrypted under the session key the lane
    // already holds and no new key has to travel back.
    ASSERT_TRUE(m_service.EncryptWithSessionKey(blob.data(), static_cast<uint32_t>(blob.size()), hex, reply));
    std::string text;
    ASSERT_TRUE(DecryptReply(session, hex, &text));
    EXPECT_EQ(reply, text);
  }
}
