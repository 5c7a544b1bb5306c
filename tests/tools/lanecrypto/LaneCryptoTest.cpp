/*
 * Holds the lane's crypto helpers to fixed values and byte layouts, without a server. The pieces
 * build on each other as in a login: the greeting yields the public key and the challenge, a
 * passphrase yields the key that answers the challenge, and the public key wraps the session key
 * that encrypts requests and replies.
 */
#include "tools/lanecrypto/LaneCrypto.h"

#include <gtest/gtest.h>

#include "core/TextHelpers.h"
#include "tests/platform/CryptoTestKey.h"

using namespace lanecrypto;

TEST(LaneCrypto, Rc4MatchesRfc6229) {
  struct Case {
    const char* key;
    const char* offset0;
    const char* offset4096;
  } cases[] = {
      {"0102030405", "b2396305f03dc027ccc3524a0a1118a86982944f18fc82d589c403a47a0d0919",
       "ff25b58995996707e51fbdf08b34d875"},
      {"0102030405060708090a0b0c0d0e0f10", "9ac7cc9a609d1ef7b2932899cde41b975248c4959014126a6e8a84f11d1a9e1c",
       "a36a4c301ae8ac13610ccbc12256cacc"},
  };
  for (const Case& c : cases) {
    Bytes key;
    ASSERT_TRUE(FromHex(c.key, &key));
    // RC4 XORs its stream with the input, so zero bytes bring out the bare key stream. 4112 is
    // 4096 + 16, which makes the last 16 bytes the block at offset 4096.
    const Bytes stream = Rc4(key, Bytes(4112, 0));
    EXPECT_EQ(cryptotest::FromHex(c.offset0), Bytes(stream.begin(), stream.begin() + 32));
    EXPECT_EQ(cryptotest::FromHex(c.offset4096), Bytes(stream.begin() + 4096, stream.end()));
  }
}

TEST(LaneCrypto, PublicKeyBlobIsReadFromTheDocumentedLayout) {
  const Bytes blob = cryptotest::TestPublicKeyBlob();
  CLanePublicKey key;
  std::string error;
  ASSERT_TRUE(ParsePublicKeyText(std::string(1, DC1) + ToHex(blob) + DC2, &key, &error)) << error;
  EXPECT_EQ(1024u, key.bits);
  EXPECT_EQ(65537u, key.exponent);
  EXPECT_EQ(cryptotest::FromHex(cryptotest::kTestModulusHex), key.modulus);

  // Changes a single byte in a copy, so each row starts from the intact blob.
  auto with = [&](size_t at, uint8_t value) {
    Bytes b = blob;
    b[at] = value;
    return b;
  };
  // The blob has a 20-byte header: type at 0, algorithm at 4, magic at 8, bit length at 12,
  // exponent at 16. The modulus follows with its lowest byte first, so for 128 bytes its top byte
  // is at 20 + 127 = 147. An exponent of 65537 with 02 in byte 16 becomes 65538.
  struct Case {
    Bytes blob;
    const char* why;
  } cases[] = {
      {Bytes(blob.begin(), blob.begin() + 19), "too short"},
      {Bytes(blob.begin(), blob.end() - 1), "modulus cut"},
      {with(0, 0x07), "private key blob type"},
      {with(5, 0x24), "signature key algorithm"},
      {with(8, 'X'), "magic"},
      {with(16, 0x02), "even exponent"},
      {with(147, 0x00), "top byte of the modulus is zero"},
  };
  for (const Case& c : cases) EXPECT_FALSE(ParsePublicKeyBlob(c.blob, &key, &error)) << c.why;
  // G is no hex digit, so the text is refused before any layout is looked at.
  EXPECT_FALSE(ParsePublicKeyText(std::string(1, DC1) + "0G" + DC2, &key, &error));
  EXPECT_FALSE(ParsePublicKeyText(std::string(1, DC1) + ToHex(blob), &key, &error)) << "no DC2";
}

TEST(LaneCrypto, GreetingGivesKeyAndChallenge) {
  const std::string greeting = std::string("<CmdResponse><TextResponse>CONNECTED to QVT_IP! -- Password ?") + DC1 +
                               ToHex(cryptotest::TestPublicKeyBlob()) + DC2 + RS + "000102030405060708090A0B0C0D0E0F" +
                               US + "</TextResponse>";
  CGreeting parsed;
  std::string error;
  ASSERT_TRUE(ParseGreeting(greeting, &parsed, &error)) << error;
  EXPECT_EQ(cryptotest::FromHex("000102030405060708090a0b0c0d0e0f"), parsed.challenge);
  EXPECT_EQ(1024u, parsed.key.bits);
  // Cut before RS, the greeting still has a whole key but no challenge, and the key alone is not
  // enough.
  EXPECT_FALSE(ParseGreeting(greeting.substr(0, greeting.find(RS)), &parsed, &error));
}

TEST(LaneCrypto, SessionKeyIsWrappedAsASimpleBlob) {
  CLanePublicKey key;
  std::string error;
  ASSERT_TRUE(ParsePublicKeyBlob(cryptotest::TestPublicKeyBlob(), &key, &error));
  const Bytes session = MakeSessionKey();
  ASSERT_EQ(16u, session.size());
  Bytes blob;
  ASSERT_TRUE(WrapSessionKey(key, session, &blob));
  // A 12-byte header and one RSA block, which is 128 bytes for a 1024-bit key.
  ASSERT_EQ(12u + 128, blob.size());
  // In the CryptoAPI layout, 01 is the simple blob type and 02 the version. The two algorithm
  // numbers are little-endian: 0x6801 for RC4 and 0xA400 for RSA key exchange.
  EXPECT_EQ(Bytes({0x01, 0x02, 0x00, 0x00, 0x01, 0x68, 0x00, 0x00, 0x00, 0xA4, 0x00, 0x00}),
            Bytes(blob.begin(), blob.begin() + 12));
  Bytes again;
  ASSERT_TRUE(WrapSessionKey(key, session, &again));
  EXPECT_NE(blob, again) << "PKCS#1 v1.5 padding is random";
}

TEST(LaneCrypto, ChallengeKeyAndTexts) {
  // MD5 of "Ohql#Zhjulw'4" ("Lane Secret 1" with 3 and 7 added), then RC4 of 00..0F,
  // computed outside this code base.
  Bytes challenge(16);
  for (int i = 0; i < 16; ++i) challenge[i] = static_cast<uint8_t>(i);
  EXPECT_EQ("44C39666CB04C2FCDBDCC429613D84ED", AnswerChallenge(DeriveChallengeKey("Lane Secret 1", 3, 7), challenge));
  // Both additions go past a byte here, 0xFF + 1 = 256 and "P" (80) + 250 = 330, so this value
  // also fixes how such sums are handled.
  EXPECT_EQ("B2741DDEF16B67C768FB2F014ED13377", AnswerChallenge(DeriveChallengeKey("\xFFPortal", 1, 250), challenge));

  const Bytes session = cryptotest::FromHex("0102030405060708090a0b0c0d0e0f10");
  EXPECT_EQ("CE94B8E805FC73CAE6E149F7BE8578E33B27AA89C46673042DE5E0942049FF706E",
            EncryptPayload(session, "TStream=Transaction\x1CTranCode=Sale"));
  std::string text;
  // These are the first eight bytes of the ciphertext above, in lower case. They decrypt on their
  // own because each call starts the RC4 stream from the beginning.
  ASSERT_TRUE(DecryptReply(session, "ce94b8e805fc73ca", &text));
  EXPECT_EQ("TStream=", text);
  // An odd number of hex digits makes no whole bytes.
  EXPECT_FALSE(DecryptReply(session, "ABC", &text));

  EXPECT_EQ(std::string("\x1E"
                        "AB\x1F\x11"
                        "CD\x12"
                        "pw\x03"),
            BuildLoginText("AB", "CD", "pw"));
  EXPECT_EQ(std::string("hdr\x1C"
                        "2\x02\x11"
                        "0102\x12"
                        "EE\x03"),
            BuildRequestEnvelope("hdr", Bytes{1, 2}, "EE"));
}
