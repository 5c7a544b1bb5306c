// The portal's challenge key against the server's crypto service: the same pass phrase and
// constants must give the same answer to any challenge, and any difference must show.
#include <gtest/gtest.h>

#include "core/CryptoService.h"
#include "core/HexConverter.h"
#include "platform/Settings.h"
#include "tests/support/TempFolder.h"
#include "tools/portalsim/PortalChallengeKey.h"

namespace {

using portalsim::Bytes;
using portalsim::CPortalChallengeKey;

// The challenge is taken by value because the service writes its answer over the same buffer,
// which is then turned into hex. This function returns a value, so its checks are EXPECT; an
// ASSERT would not compile here.
std::string ServiceAnswer(const std::string& passPhrase, unsigned evenAdd, unsigned oddAdd, Bytes challenge) {
  testsupport::CTempFolder folder;
  platform::CSettings settings;
  settings.Set("crypto", "lane_passphrase", "lane");
  settings.Set("crypto", "portal_passphrase", passPhrase);
  settings.Set("crypto", "passphrase_even_add", std::to_string(evenAdd));
  settings.Set("crypto", "passphrase_odd_add", std::to_string(oddAdd));
  // The temp folder is declared before the service and so is removed after it. Each call has a
  // folder of its own, so key files of one case cannot reach the next.
  CCryptoService service(nullptr, &settings, folder.Path() + "/keys");
  EXPECT_TRUE(service.StartCrypto());
  auto length = static_cast<uint32_t>(challenge.size());
  EXPECT_TRUE(service.EncryptPortalChallenge(challenge.data(), length, length));
  service.StopCrypto();
  return CHexConverter().BytesToHex(length, challenge.data());
}

TEST(PortalChallengeKey, AnswersAsTheServersCryptoServiceDoes) {
  struct Case {
    std::string passPhrase;
    unsigned evenAdd, oddAdd;
    const char* why;
  };
  // In the third case 0xFB + 5 and 0xF5 + 11 both make 256, which is 0 in a byte. Position 0 takes
  // the even constant and position 1 the odd one.
  const Case cases[] = {
      {"shared with the portal", 5, 11, "plain text"},
      {"A", 0, 0, "one character, no raising"},
      {"\xFB\xF5x", 5, 11, "characters that wrap to 0 at an even and an odd position become 1"},
      {std::string(100, 'z'), 255, 1, "longest pass phrase"},
  };
  const Bytes challenge = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                           0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const CPortalChallengeKey key(c.passPhrase, c.evenAdd, c.oddAdd);
    EXPECT_EQ(key.Key().size(), 16u);
    const std::string answer = key.Answer(challenge);
    EXPECT_EQ(answer, ServiceAnswer(c.passPhrase, c.evenAdd, c.oddAdd, challenge));
    EXPECT_EQ(answer, key.Answer(challenge));  // every answer starts the key stream afresh
  }
  // Swapped constants or a changed character give another key.
  const std::string answer = CPortalChallengeKey("phrase", 5, 11).Answer(challenge);
  // With the constants swapped, the first character 'p' (0x70) is raised to 0x7B instead of 0x75,
  // so the keys differ from the first byte on.
  EXPECT_NE(answer, CPortalChallengeKey("phrase", 11, 5).Answer(challenge));
  EXPECT_NE(answer, CPortalChallengeKey("phrasf", 5, 11).Answer(challenge));
}

TEST(PortalChallengeKey, HexIsUpperCaseBothWays) {
  Bytes bytes;
  EXPECT_TRUE(portalsim::BytesOfHex("00FF7A", &bytes));
  EXPECT_EQ(bytes, (Bytes{0x00, 0xFF, 0x7A}));
  EXPECT_EQ(portalsim::HexOf(bytes), "00FF7A");
  // The three refusals have one cause each: lower-case letters, an odd number of digits, and a
  // character that is no hex digit.
  EXPECT_FALSE(portalsim::BytesOfHex("00ff", &bytes));
  EXPECT_FALSE(portalsim::BytesOfHex("ABC", &bytes));
  EXPECT_FALSE(portalsim::BytesOfHex("0G", &bytes));
}

}  // namespace
