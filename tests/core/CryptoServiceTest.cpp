/*
 * Runs the crypto service against a key store in a temporary folder and judges each start by its
 * exact log lines, which show whether the key container was opened, created, replaced or out of
 * reach. Start replaces the logger and the service but leaves the key store alone, so a second
 * start meets what the first left on disk. Session key tests put a known pair there first, so that
 * ready-made wrapped keys open and cipher text can be compared with fixed values. The challenge
 * tests depend on the pass phrase settings instead.
 */
#include "core/CryptoService.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <sys/stat.h>

#include "core/HexConverter.h"
#include "core/Logger.h"
#include "core/TextHelpers.h"
#include "platform/Files.h"
#include "platform/KeyStore.h"
#include "platform/Settings.h"
#include "tests/platform/CryptoTestKey.h"
#include "tests/support/TempFolder.h"
#include "tools/lanecrypto/LaneCrypto.h"

namespace {

const char kLanePhrase[] = "Lane Secret 1";
// The escape ends at 'P', which is no hex digit, so the phrase is the byte 0xFF followed by
// Portal. That first byte makes the additions wrap: 0xFF + 3 gives 0x02, and 0xFF + 1 gives 0.
const char kPortalPhrase[] = "\xFFPortal";

// ASSERT_TRUE needs a void function and leaves only this one: after a failed write the test is
// marked failed, but its body runs on.
void WriteFile(const std::string& path, const std::string& bytes) {
  ASSERT_TRUE(platform::ReplaceFileAtomically(path, bytes, 0600));
}

// Runs services against a key store and a log folder of their own, and reads back what each
// start logged.
class CryptoServiceTest : public ::testing::Test {
protected:
  CryptoServiceTest() : m_work(m_folder.Path()) {
    m_settings.Set("crypto", "lane_passphrase", kLanePhrase);
    m_settings.Set("crypto", "portal_passphrase", kPortalPhrase);
    // These are added to the phrase's characters by position, counted from 0. A test that wants
    // other values must set them before it calls Start.
    m_settings.Set("crypto", "passphrase_even_add", "3");
    m_settings.Set("crypto", "passphrase_odd_add", "7");
    m_settings.Set("crypto", "key_store_dir", "ignored");  // the service is given its folder
  }

  std::string KeyStore() const { return m_folder.Path() + "/keys"; }
  std::string ContainerFile() const { return KeyStore() + "/" + CCryptoService::kContainerName + ".key"; }

  // One start with its own logger; returns the start's result and fills the logged lines
  // (without their time stamps).
  bool Start(CCryptoService** service, std::vector<std::string>* lines) {
    // A new folder for each run (logs1, logs2 and so on) keeps the lines of an earlier start out
    // of what ReadLines returns.
    const std::string logs = "logs" + std::to_string(++m_runs);
    // This destroys the previous logger while the previous service, which was given its pointer,
    // still exists. Stop that service before calling Start again.
    m_logger = MakeLogger(logs);
    m_service = std::make_unique<CCryptoService>(m_logger.get(), &m_settings, KeyStore());
    const bool started = m_service->StartCrypto();
    // The logger is stopped before its folder is read, so that the file holds every line of the
    // start. The service lives on with a stopped logger, so what it does later adds nothing to
    // these lines.
    m_logger->Stop();
    *lines = ReadLines(m_folder.Path() + "/" + logs);
    *service = m_service.get();
    return started;
  }

  // A logger writing into a new folder of that name.
  std::unique_ptr<CLogWriter> MakeLogger(const std::string& name) {
    // The folder has to be made here, because the log writer does not create it and would lose its
    // lines without a word to the caller.
    EXPECT_TRUE(platform::CreateFolder(m_folder.File(name)));
    return std::make_unique<CLogWriter>(m_folder.File(name));
  }

  // Joins the folder's files and cuts the text into messages. A folder that cannot be opened gives
  // an empty list, and several files would be joined in readdir's order, which is not defined.
  static std::vector<std::string> ReadLines(const std::string& folder) {
    std::vector<std::string> lines;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return lines;
    std::string text;
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      text += platform::ReadWholeFile(folder + "/" + entry->d_name).value_or("");
    }
    ::closedir(dir);
    // Undo the text-mode line ends, then cut at the separators.
    std::string plain;
    // Only a CR directly before an LF is dropped. A message that itself ends in CR LF was written
    // as CR CR LF: the first CR is kept and the second goes, which gives back the CR LF the
    // expected lines contain.
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
      plain.push_back(text[i]);
    }
    size_t start = 0;
    const std::string separator = "\n----------\n";
    // A message counts only once its separator follows, so a tail without one is ignored. The
    // stamp, such as [12:00:00], is 10 characters long, hence the offset of 10 at the front and
    // the same 10 off the length.
    for (size_t end; (end = plain.find(separator, start)) != std::string::npos; start = end + separator.size())
      lines.push_back(plain.substr(start + 10, end - start - 10));  // "[hh:mm:ss]"
    return lines;
  }

  // The order of these members matters: m_work is built from m_folder's path, and members are
  // destroyed from the last to the first, so the service goes before the logger and the settings
  // it points to.
  testsupport::CTempFolder m_folder;
  testsupport::CWorkFolderScope m_work;
  platform::CSettings m_settings;
  std::unique_ptr<CLogWriter> m_logger;
  std::unique_ptr<CCryptoService> m_service;
  int m_runs = 0;
};

// The lines of a start that finds both the container and its key. With no creation step among
// them, they also serve as proof that a container written earlier was accepted as whole.
const std::vector<std::string> kReuseLines = {"Trying ::CtAcCt('A')", "Success on Trying ::CtAcCt('A')",
                                              "Trying ::CtGtUKy('GA')", "Success on Trying CtGtUKy('GA')"};

std::vector<uint8_t> Challenge() {
  std::vector<uint8_t> bytes(16);
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(i);
  return bytes;
}

}  // namespace

TEST_F(CryptoServiceTest, FreshKeyStoreCreatesTheKeyAndTheNextRunReusesIt) {
  CCryptoService* service = nullptr;
  std::vector<std::string> lines;
  ASSERT_TRUE(Start(&service, &lines));
  // Nothing exists yet, so the start has to make two things in turn: 'A' fails and 'B' creates the
  // container, then 'GA' finds no key in it and 'GB' generates one.
  const std::vector<std::string> fresh = {
      "Trying ::CtAcCt('A')",
      "Failed ('A') with [0x80090016] Keyset does not exist\r\n",
      "NTE_BAD_KEYSET and NTE_BAD_KEY_STATE handler",
      "Trying ::CryptAcquireContext('B')",
      "Success on Trying ::CryptAcquireContext('B')",
      "Trying ::CtGtUKy('GA')",
      "Failed ('GA') with [0x8009000d] Key does not exist.\r\n",
      "Failure is NTE_NO_KEY",
      "Trying ::CryptGenKey('GB')",
      "Success on Trying CryptGenKey('GB')",
  };
  EXPECT_EQ(fresh, lines);
  const std::string key = service->GetPublicKeyString();
  // 148 bytes at two characters each make 296, and the DC1 and DC2 around them bring the text to
  // 298.
  ASSERT_EQ(2u + 2 * 148, key.size());
  EXPECT_EQ(DC1, key.front());
  EXPECT_EQ(DC2, key.back());
  EXPECT_EQ(std::string::npos, key.substr(1, key.size() - 2).find_first_not_of("0123456789ABCDEF"));
  // Just the first 40 characters, 20 bytes, are compared with fixed text, because the pair is
  // newly generated and the end of the key differs from run to run.
  EXPECT_EQ("0602000000A40000525341310004000001000100", key.substr(1, 40));
  struct stat info {};
  ASSERT_EQ(0, ::stat(ContainerFile().c_str(), &info));
  EXPECT_EQ(0600u, info.st_mode & 0777);
  EXPECT_TRUE(service->StopCrypto());
  EXPECT_EQ(key, service->GetPublicKeyString()) << "the text outlives the stop";

  // The stop above leaves the container file in place, so this start opens it and has to publish
  // the same key text as before.
  ASSERT_TRUE(Start(&service, &lines));
  EXPECT_EQ(kReuseLines, lines);
  EXPECT_EQ(key, service->GetPublicKeyString());
  service->StopCrypto();
}

namespace {

// What a start logs when it finds the container damaged: it deletes it and makes a new pair.
const std::vector<std::string> kReplacedLines = {
    "Trying ::CtAcCt('A')",
    "Failed ('A') with [0x8009000b] Key not valid for use in specified state.\r\n",
    "NTE_BAD_KEYSET and NTE_BAD_KEY_STATE handler",
    "Trying ::CryptAcquireContext('B')",
    "Failed ('B') with [0x8009000f] Object already exists.\r\n",
    "Trying ::CryptAcquireContext('C')",
    "Success on Trying ::CryptAcquireContext('C')",
    "Deleted Keyset ...",
    "Trying ::CryptAcquireContext('D')",
    "Success on Trying ::CryptAcquireContext('D')",
    "Trying ::CtGtUKy('GA')",
    "Failed ('GA') with [0x8009000d] Key does not exist.\r\n",
    "Failure is NTE_NO_KEY",
    "Trying ::CryptGenKey('GB')",
    "Success on Trying CryptGenKey('GB')",
};

}  // namespace

// With no file at all 'B' creates the container, but here it fails because the damaged file still
// holds the name. 'C' must therefore delete the file before 'D' can create the container, and the
// empty container then needs a key from 'GB'.
TEST_F(CryptoServiceTest, DamagedContainerIsDeletedAndMadeAgain) {
  // A start makes this folder itself when it is missing, but the test puts a file into it
  // beforehand and so has to create it first.
  ASSERT_TRUE(platform::CreatePrivateFolder(KeyStore()));
  WriteFile(ContainerFile(), "not a key container");
  CCryptoService* service = nullptr;
  std::vector<std::string> lines;
  ASSERT_TRUE(Start(&service, &lines));
  EXPECT_EQ(kReplacedLines, lines);
  service->StopCrypto();
}

// A container whose pair still reads but whose private half no longer matches its public half
// would take every lane's session key and decrypt it to noise. It is taken as damaged: deleted
// and made again, so the next lane's request is answered.
TEST_F(CryptoServiceTest, ContainerWhosePrivateKeyNoLongerMatchesIsMadeAgainAndALaneIsAnswered) {
  ASSERT_TRUE(platform::CreatePrivateFolder(KeyStore()));
  for (const char* changed : {OSSL_PKEY_PARAM_RSA_D, OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_EXPONENT1,
                              OSSL_PKEY_PARAM_RSA_COEFFICIENT1, OSSL_PKEY_PARAM_RSA_N}) {
    SCOPED_TRACE(changed);
    const std::string container = cryptotest::MismatchedContainer(changed);
    ASSERT_FALSE(container.empty());
    // Overwrites the whole pair that the previous round's start left behind, so every round begins
    // with a damaged container.
    WriteFile(ContainerFile(), container);
    CCryptoService* service = nullptr;
    std::vector<std::string> lines;
    ASSERT_TRUE(Start(&service, &lines));
    EXPECT_EQ(kReplacedLines, lines);
    // The published text must not be the test key's: matching log lines alone would not show that
    // lanes are now given another public key.
    EXPECT_NE(std::string(1, DC1) + cryptotest::ToHexUpper(cryptotest::TestPublicKeyBlob()) + DC2,
              service->GetPublicKeyString());

    // A lane's request under the new key: the session key it wraps opens, the request
    // decrypts, and the reply goes back under the same key.
    lanecrypto::CLanePublicKey server;
    std::string error;
    ASSERT_TRUE(lanecrypto::ParsePublicKeyText(service->GetPublicKeyString(), &server, &error)) << error;
    // The lane's side of the exchange: it picks a session key and wraps it under the published
    // key. The service gets the same blob for the request and for the reply, so both calls must
    // arrive at the same session key.
    const lanecrypto::Bytes session = lanecrypto::MakeSessionKey();
    lanecrypto::Bytes blob;
    ASSERT_TRUE(lanecrypto::WrapSessionKey(server, session, &blob));
    const std::string request = "TStream=Transaction\x1CTranCode=Sale";
    std::string decrypted, reply, answered;
    ASSERT_TRUE(service->DecryptWithSessionKey(blob.data(), static_cast<uint32_t>(blob.size()),
                                               lanecrypto::EncryptPayload(session, request), decrypted));
    EXPECT_EQ(decrypted, request);
    ASSERT_TRUE(
        service->EncryptWithSessionKey(blob.data(), static_cast<uint32_t>(blob.size()), reply, "CmdStatus=Approved"));
    ASSERT_TRUE(lanecrypto::DecryptReply(session, reply, &answered));
    EXPECT_EQ(answered, "CmdStatus=Approved");
    service->StopCrypto();

    ASSERT_TRUE(Start(&service, &lines));
    EXPECT_EQ(kReuseLines, lines) << "the new pair is whole";
    service->StopCrypto();
  }
}

TEST_F(CryptoServiceTest, UnusableKeyStoreFailsTheStartWithItsLines) {
  // A plain file under the folder's name blocks every route: there is no container to open at 'A',
  // and none can be created at 'B'.
  WriteFile(KeyStore(), "a file where the folder should be");
  CCryptoService* service = nullptr;
  std::vector<std::string> lines;
  EXPECT_FALSE(Start(&service, &lines));
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ("Failed ('A') with [0x80090016] Keyset does not exist\r\n", lines[1]);
  EXPECT_EQ("Failed ('B') with [0x80090010] Access denied.\r\n", lines[4]);
  EXPECT_EQ("Unable to Delete Keyset...", lines.back());
  EXPECT_EQ("Error 80090016  Keyset does not exist\r\n Attempting to Start 128 bit Crypto", lines[lines.size() - 2]);
  EXPECT_TRUE(service->GetPublicKeyString().empty());
  // A service whose start failed can still be called: it has no key text, refuses random bytes,
  // and its stop reports success.
  uint8_t random[4];
  EXPECT_FALSE(service->GenRandom(4, random));
  EXPECT_TRUE(service->StopCrypto());
}

TEST_F(CryptoServiceTest, MissingOrBadPassPhraseSettingsFailTheStartAndNameOnlyTheKey) {
  // The bad values sit just past a limit where there is one: 101 characters against a maximum of
  // 100, and 256 against a byte's 255.
  struct Case {
    const char* key;
    std::string value;
    std::string line;
  } cases[] = {
      {"lane_passphrase", "", "missing required setting [crypto] lane_passphrase"},
      {"portal_passphrase", std::string(101, 'p'),
       "invalid setting [crypto] portal_passphrase: must be 1 to 100 characters"},
      {"passphrase_even_add", "256", "invalid setting [crypto] passphrase_even_add: "},
      {"passphrase_odd_add", "x", "invalid setting [crypto] passphrase_odd_add: "},
  };
  for (const Case& c : cases) {
    // The good value is put back after each case, so exactly one setting is wrong at a time and
    // the last line can be tied to it.
    const std::string old = *m_settings.Get("crypto", c.key);
    m_settings.Set("crypto", c.key, c.value);
    CCryptoService* service = nullptr;
    std::vector<std::string> lines;
    EXPECT_FALSE(Start(&service, &lines)) << c.key;
    ASSERT_FALSE(lines.empty());
    // rfind from position 0 asks whether the line starts with the expected text. The two number
    // cases stop after the colon, which leaves the wording of the reason open.
    EXPECT_EQ(0u, lines.back().rfind(c.line, 0)) << lines.back();
    for (const std::string& line : lines) {
      EXPECT_EQ(std::string::npos, line.find(kLanePhrase));
      // A value of one character is not searched for, because an 'x' also occurs in ordinary log
      // text such as "exist".
      if (c.value.size() > 1) {
        EXPECT_EQ(std::string::npos, line.find(c.value));
      }
    }
    service->StopCrypto();
    m_settings.Set("crypto", c.key, old);
  }

  // With no settings at all, the last line names the lane phrase and none of the other keys.
  platform::CSettings none;
  auto logger = MakeLogger("logs-none");
  CCryptoService service(logger.get(), &none, KeyStore());
  EXPECT_FALSE(service.StartCrypto());
  logger->Stop();
  const std::vector<std::string> lines = ReadLines(m_folder.Path() + "/logs-none");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ("missing required setting [crypto] lane_passphrase", lines.back());
  service.StopCrypto();
}

// Positions count from 0, so "Lane" turns into "Ohql" before it is hashed: 'L' + 3 is 'O', 'a' + 7
// is 'h', 'n' + 3 is 'q' and 'e' + 7 is 'l'.
TEST_F(CryptoServiceTest, ChallengeKeysComeFromTheTransformedPassPhrases) {
  CCryptoService* service = nullptr;
  std::vector<std::string> lines;
  ASSERT_TRUE(Start(&service, &lines));
  // Expected: RC4 under MD5 of the phrase with 3 added at even and 7 at odd positions (the
  // portal's 0xFF + 3 ... and 'P' + 7 wrap within a byte), computed outside this code base.
  std::vector<uint8_t> buffer = Challenge();
  uint32_t length = 16;
  // The challenge is encrypted in place. The second argument is the number of bytes to encrypt and
  // the third is the room in the buffer, which may not be smaller: 16 in 16 works, 16 in 15 is
  // refused.
  ASSERT_TRUE(service->EncryptClientChallenge(buffer.data(), length, 16));
  EXPECT_EQ(16u, length);
  EXPECT_EQ("44BCCBD003421BFCD2684426DEB5FF87", cryptotest::ToHexUpper(buffer));
  std::vector<uint8_t> again = Challenge();
  ASSERT_TRUE(service->EncryptClientChallenge(again.data(), length, 16));
  EXPECT_EQ(buffer, again) << "every challenge starts from the key stream's start";

  std::vector<uint8_t> portal = Challenge();
  ASSERT_TRUE(service->EncryptPortalChallenge(portal.data(), length, 16));
  // Both calls encrypted the same 16 bytes, so different results show that the two phrases lead to
  // different keys.
  EXPECT_NE(buffer, portal);
  EXPECT_FALSE(service->EncryptClientChallenge(buffer.data(), length, 15)) << "capacity below the length";
  service->StopCrypto();
  EXPECT_FALSE(service->EncryptClientChallenge(buffer.data(), length, 16));
}

TEST_F(CryptoServiceTest, PortalPhraseCharacterThatBecomesZeroCountsAsOne) {
  m_settings.Set("crypto", "passphrase_even_add", "1");
  // Adding 250 within a byte is the same as taking 6 away: 'P' is 80, and 330 - 256 is 74, which
  // is 'J'.
  m_settings.Set("crypto", "passphrase_odd_add", "250");
  CCryptoService* service = nullptr;
  std::vector<std::string> lines;
  ASSERT_TRUE(Start(&service, &lines));
  std::vector<uint8_t> buffer = Challenge();
  uint32_t length = 16;
  ASSERT_TRUE(service->EncryptPortalChallenge(buffer.data(), length, 16));
  // MD5 of 01 'J' 'p' 'l' 'u' '[' 'm': 0xFF + 1 is 0 and becomes 1.
  EXPECT_EQ("B2741DDEF16B67C768FB2F014ED13377", cryptotest::ToHexUpper(buffer));
  service->StopCrypto();
}

TEST_F(CryptoServiceTest, SessionKeyFromAHandBuiltBlobDecryptsAndEncrypts) {
  ASSERT_TRUE(platform::CreatePrivateFolder(KeyStore()));
  // The wrapped session key used below opens only under this known pair, so it must be in place
  // before the start. The reuse lines then confirm that the service took it over and did not
  // generate its own.
  ASSERT_TRUE(cryptotest::WriteTestContainer(KeyStore(), CCryptoService::kContainerName));
  CCryptoService* service = nullptr;
  std::vector<std::string> lines;
  ASSERT_TRUE(Start(&service, &lines));
  EXPECT_EQ(kReuseLines, lines);
  EXPECT_EQ(std::string(1, DC1) + cryptotest::ToHexUpper(cryptotest::TestPublicKeyBlob()) + DC2,
            service->GetPublicKeyString());

  const std::vector<uint8_t> blob = cryptotest::SimpleBlob(cryptotest::kWrapped128Hex);
  const auto size = static_cast<uint32_t>(blob.size());
  std::string text;
  // RC4 under 01..10 of the request text, computed outside this code base.
  ASSERT_TRUE(service->DecryptWithSessionKey(
      blob.data(), size, "CE94B8E805FC73CAE6E149F7BE8578E33B27AA89C46673042DE5E0942049FF706E", text));
  EXPECT_EQ("TStream=Transaction\x1CTranCode=Sale", text);
  // These are 12 bytes: six letters, a zero at index 6 and five more bytes, which are cut off
  // along with the zero.
  ASSERT_TRUE(service->DecryptWithSessionKey(blob.data(), size, "D8A2AAF512F81EB6D4E74DEB", text));
  EXPECT_EQ("Before", text) << "the text ends at the first zero byte";

  std::string hex;
  // The stream cipher keeps the length, so the 33 characters become exactly 66 hex digits, with no
  // padding and no encrypted terminator.
  ASSERT_TRUE(service->EncryptWithSessionKey(blob.data(), size, hex, "TStream=Transaction\x1CTranCode=Sale"));
  EXPECT_EQ("CE94B8E805FC73CAE6E149F7BE8578E33B27AA89C46673042DE5E0942049FF706E", hex);
  service->StopCrypto();
}

TEST_F(CryptoServiceTest, BadSessionInputIsRefusedWithoutCrashOrLog) {
  ASSERT_TRUE(platform::CreatePrivateFolder(KeyStore()));
  ASSERT_TRUE(cryptotest::WriteTestContainer(KeyStore(), CCryptoService::kContainerName));
  const std::string logs = "logs-bad";
  // The logger stays running through all the refusals, unlike the one in Start, so a line written
  // by any of them would show up in the final comparison.
  auto logger = MakeLogger(logs);
  CCryptoService service(logger.get(), &m_settings, KeyStore());
  ASSERT_TRUE(service.StartCrypto());

  const std::vector<uint8_t> good = cryptotest::SimpleBlob(cryptotest::kWrapped128Hex);
  std::vector<uint8_t> garbage(good.size());
  // The garbage is as long as the good blob, so it has to be refused for its content and not for
  // its size.
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>(i * 37 + 11);
  std::vector<uint8_t> oversized = good;
  // The good blob stands unchanged at the front, so a service that ignored the extra 4096 bytes
  // would wrongly accept it.
  oversized.resize(good.size() + 4096, 0xAB);
  const std::string payload32767(32767, 'x');
  std::string hex32767;
  // Encrypting first supplies the long valid hex for the table: 65534 digits. The odd-length row
  // with 65535 digits is one longer.
  ASSERT_TRUE(service.EncryptWithSessionKey(good.data(), static_cast<uint32_t>(good.size()), hex32767, payload32767));
  ASSERT_EQ(2u * 32767, hex32767.size());

  struct Case {
    std::vector<uint8_t> blob;
    std::string hex;
    bool decrypts;
    const char* why;
  } cases[] = {
      {{}, "00", false, "empty blob"},
      {std::vector<uint8_t>(good.begin(), good.begin() + 7), "00", false, "truncated in the header"},
      {std::vector<uint8_t>(good.begin(), good.end() - 1), "00", false, "truncated key"},
      {oversized, "00", false, "oversized"},
      {garbage, "00", false, "garbage"},
      {cryptotest::SimpleBlob(cryptotest::kWrapped128Hex, 0x660E /* AES-128 */), "00", false, "another algorithm"},
      {good, "", false, "empty hex"},
      {good, "ABC", false, "odd-length hex"},
      {good, std::string(65535, 'A'), false, "odd-length long hex"},
      {good, hex32767, true, "32767-byte payload"},
      {good, "zz", true, "non-hex characters count 0"},
  };
  for (const Case& c : cases) {
    // A refused call must leave the caller's text as it was, and the marker shows any partial
    // write.
    std::string text = "unchanged";
    EXPECT_EQ(c.decrypts,
              service.DecryptWithSessionKey(c.blob.data(), static_cast<uint32_t>(c.blob.size()), c.hex, text))
        << c.why;
    if (!c.decrypts) {
      EXPECT_EQ("unchanged", text) << c.why;
    }
    std::string out = "unchanged";
    // Bad hex matters only to decryption. Encryption takes plain text, so it must succeed in each
    // row that carries the good blob, even where decryption is refused.
    const bool blobImports = c.blob == good;
    EXPECT_EQ(blobImports, service.EncryptWithSessionKey(c.blob.data(), static_cast<uint32_t>(c.blob.size()), out,
                                                         std::string(c.hex.size() / 2, 'q')))
        << c.why;
  }
  std::string text;
  // The table checks only that the long payload is accepted; this compares all its characters.
  ASSERT_TRUE(service.DecryptWithSessionKey(good.data(), static_cast<uint32_t>(good.size()), hex32767, text));
  EXPECT_EQ(payload32767, text);
  std::string empty = "unchanged";
  EXPECT_TRUE(service.EncryptWithSessionKey(good.data(), static_cast<uint32_t>(good.size()), empty, ""));
  EXPECT_EQ("", empty);

  service.StopCrypto();
  logger->Stop();
  EXPECT_EQ(kReuseLines, ReadLines(m_folder.Path() + "/" + logs)) << "refusals write no log line";
}

TEST_F(CryptoServiceTest, SessionKeysKeptForRepliesGoWithTheExchangeKey) {
  ASSERT_TRUE(platform::CreatePrivateFolder(KeyStore()));
  ASSERT_TRUE(cryptotest::WriteTestContainer(KeyStore(), CCryptoService::kContainerName));
  CCryptoService* service = nullptr;
  std::vector<std::string> lines;
  ASSERT_TRUE(Start(&service, &lines));
  const std::vector<uint8_t> blob = cryptotest::SimpleBlob(cryptotest::kWrapped128Hex);
  const auto size = static_cast<uint32_t>(blob.size());
  const std::string request = "CE94B8E805FC73CAE6E149F7BE8578E33B27AA89C46673042DE5E0942049FF706E";
  std::string text;
  ASSERT_TRUE(service->DecryptWithSessionKey(blob.data(), size, request, text));
  ASSERT_EQ("TStream=Transaction\x1CTranCode=Sale", text);
  service->StopCrypto();

  // A new exchange key: the same blob no longer unwraps to the same session key (it may not
  // even fit under the new modulus, and is then refused).
  ASSERT_TRUE(platform::DeleteFile(ContainerFile()));
  // With the container gone, this start generates a new pair. Had the old file stayed, the blob
  // would open as before and the test would prove nothing.
  ASSERT_TRUE(Start(&service, &lines));
  text.clear();
  const bool decrypted = service->DecryptWithSessionKey(blob.data(), size, request, text);
  // The new pair is random, so a refusal and a success with unreadable text are both correct. Only
  // success together with the original request is wrong.
  EXPECT_FALSE(decrypted && text == "TStream=Transaction\x1CTranCode=Sale");
  service->StopCrypto();
}
