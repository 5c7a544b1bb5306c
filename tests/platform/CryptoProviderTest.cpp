#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "platform/Crypto.h"
#include "platform/FileFaults.h"
#include "platform/SystemError.h"
#include "tests/platform/CryptoTestKey.h"
#include "tests/support/TempFolder.h"

using namespace platform;
using cryptotest::FromHex;

namespace {
constexpr char kName[] = "TestContainer";

class CryptoProviderTest : public ::testing::Test {
protected:
  testsupport::CTempFolder m_folder;

  std::unique_ptr<CCryptContext> OpenFixedKey() {
    EXPECT_TRUE(cryptotest::WriteTestContainer(m_folder.Path(), kName));
    std::unique_ptr<CCryptContext> context;
    EXPECT_EQ(kErrorSuccess, CCryptContext::Acquire(kName, 0, &context, m_folder.Path()));
    return context;
  }

  static std::vector<uint8_t> KeyStream(const CCryptKey& key, size_t length) {
    std::vector<uint8_t> data(length, 0);
    size_t n = length;
    EXPECT_EQ(kErrorSuccess, key.Encrypt(data.data(), &n, length));
    EXPECT_EQ(length, n);
    return data;
  }
};
}  // namespace

TEST_F(CryptoProviderTest, ContainerLifecycleGivesTheCryptoApiCodes) {
  std::unique_ptr<CCryptContext> context;
  EXPECT_EQ(kNteBadKeyset, CCryptContext::Acquire(kName, 0, &context, m_folder.Path()));
  EXPECT_EQ(kNteBadKeyset, CCryptContext::Acquire(kName, kCryptDeleteKeyset, &context, m_folder.Path()));

  ASSERT_EQ(kErrorSuccess, CCryptContext::Acquire(kName, kCryptNewKeyset, &context, m_folder.Path()));
  struct stat info {};
  ASSERT_EQ(0, ::stat(m_folder.File(std::string(kName) + ".key").c_str(), &info));
  EXPECT_EQ(0600u, info.st_mode & 0777);
  std::unique_ptr<CCryptKey> key;
  EXPECT_EQ(kNteNoKey, context->GetUserKey(kAtKeyExchange, &key));
  EXPECT_EQ(nullptr, key);

  std::unique_ptr<CCryptContext> second;
  EXPECT_EQ(kNteExists, CCryptContext::Acquire(kName, kCryptNewKeyset, &second, m_folder.Path()));
  EXPECT_EQ(kErrorSuccess, CCryptContext::Acquire(kName, 0, &second, m_folder.Path()));
  EXPECT_EQ(kErrorSuccess, CCryptContext::Acquire(kName, kCryptDeleteKeyset, &second, m_folder.Path()));
  EXPECT_EQ(nullptr, second);
  EXPECT_EQ(kNteBadKeyset, CCryptContext::Acquire(kName, 0, &second, m_folder.Path()));
}

TEST_F(CryptoProviderTest, DamagedOrBadlyNamedContainersAreRefusedWithoutCrashing) {
  struct Case {
    std::string content;
    const char* why;
  } cases[] = {
      {"", "empty file"},
      {"garbage\n", "no header"},
      {"TESSGATE KEY CONTAINER 1\n-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", "broken PEM"},
      {std::string("TESSGATE KEY CONTAINER 1\n") + std::string(cryptotest::kTestKeyPem).substr(0, 300),
       "truncated PEM"},
      {std::string("TESSGATE KEY CONTAINER 2\n") + cryptotest::kTestKeyPem, "unknown version"},
  };
  for (const Case& c : cases) {
    m_folder.Write(std::string(kName) + ".key", c.content);
    std::unique_ptr<CCryptContext> context;
    EXPECT_EQ(kNteBadKeyState, CCryptContext::Acquire(kName, 0, &context, m_folder.Path())) << c.why;
    EXPECT_EQ(nullptr, context) << c.why;
  }
  for (const char* name : {"", "../escape", "a/b", ".hidden", "tab\tname"}) {
    std::unique_ptr<CCryptContext> context;
    EXPECT_EQ(kNteBadKeysetParam, CCryptContext::Acquire(name, kCryptNewKeyset, &context, m_folder.Path())) << name;
  }
}

// A container file that exists but cannot be read may hold a good key: the error is one the
// start does not handle (so it fails), never "no container" or "damaged" (either of which has
// the start make a new key), and the file stays as it was.
TEST_F(CryptoProviderTest, ContainerThatCannotBeReadIsNeitherMissingNorDamaged) {
  ASSERT_TRUE(cryptotest::WriteTestContainer(m_folder.Path(), kName));
  const std::string file = std::string(kName) + ".key";
  const std::string before = m_folder.Read(file);
  struct Case {
    FileCall call;
    int error;
    uint32_t code;
  } cases[] = {{FileCall::Open, EACCES, kNtePerm}, {FileCall::Open, EMFILE, kNteFail}, {FileCall::Read, EIO, kNteFail}};
  for (const Case& c : cases) {
    SetFileFaultHookForTest([&](FileCall call, const std::string& path) {
      return call == c.call && path.find(file) != std::string::npos ? c.error : 0;
    });
    std::unique_ptr<CCryptContext> context;
    EXPECT_EQ(c.code, CCryptContext::Acquire(kName, 0, &context, m_folder.Path())) << c.error;
    EXPECT_EQ(nullptr, context);
    SetFileFaultHookForTest(nullptr);
    EXPECT_EQ(before, m_folder.Read(file)) << c.error;
  }
  std::unique_ptr<CCryptContext> context;
  EXPECT_EQ(kErrorSuccess, CCryptContext::Acquire(kName, 0, &context, m_folder.Path())) << "the key is still there";
}

TEST_F(CryptoProviderTest, GeneratedKeyPairIsStoredAndReusedAfterReopening) {
  std::unique_ptr<CCryptContext> context;
  ASSERT_EQ(kErrorSuccess, CCryptContext::Acquire(kName, kCryptNewKeyset, &context, m_folder.Path()));
  std::unique_ptr<CCryptKey> key;
  ASSERT_EQ(kErrorSuccess, context->GenKey(kAtKeyExchange, 0, &key));
  size_t size = 0;
  ASSERT_EQ(kErrorSuccess, key->ExportPublicKey(nullptr, &size));
  ASSERT_EQ(148u, size);
  std::vector<uint8_t> first(size);
  ASSERT_EQ(kErrorSuccess, key->ExportPublicKey(first.data(), &size));
  const std::vector<uint8_t> header = {0x06, 0x02, 0x00, 0x00, 0x00, 0xA4, 0x00, 0x00, 'R',  'S',
                                       'A',  '1',  0x00, 0x04, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00};
  EXPECT_EQ(header, std::vector<uint8_t>(first.begin(), first.begin() + 20));
  EXPECT_EQ(0x80, first[147] & 0x80) << "a 1024-bit modulus has its top bit set";

  std::unique_ptr<CCryptContext> reopened;
  ASSERT_EQ(kErrorSuccess, CCryptContext::Acquire(kName, 0, &reopened, m_folder.Path()));
  std::unique_ptr<CCryptKey> again;
  ASSERT_EQ(kErrorSuccess, reopened->GetUserKey(kAtKeyExchange, &again));
  std::vector<uint8_t> second(size);
  ASSERT_EQ(kErrorSuccess, again->ExportPublicKey(second.data(), &size));
  EXPECT_EQ(first, second);

  struct stat info {};
  ASSERT_EQ(0, ::stat(m_folder.File(std::string(kName) + ".key").c_str(), &info));
  EXPECT_EQ(0600u, info.st_mode & 0777);
}

TEST_F(CryptoProviderTest, PublicKeyBlobOfAFixedKeyMatchesTheDocumentedLayoutByteForByte) {
  auto context = OpenFixedKey();
  ASSERT_NE(nullptr, context);
  std::unique_ptr<CCryptKey> key;
  ASSERT_EQ(kErrorSuccess, context->GetUserKey(kAtKeyExchange, &key));
  std::vector<uint8_t> blob(200);
  size_t size = 10;
  EXPECT_EQ(kErrorMoreData, key->ExportPublicKey(blob.data(), &size));
  EXPECT_EQ(148u, size);
  size = blob.size();
  ASSERT_EQ(kErrorSuccess, key->ExportPublicKey(blob.data(), &size));
  blob.resize(size);
  EXPECT_EQ(cryptotest::TestPublicKeyBlob(), blob);
}

TEST_F(CryptoProviderTest, Rc4MatchesRfc6229ThroughHandBuiltSimpleBlobs) {
  auto context = OpenFixedKey();
  ASSERT_NE(nullptr, context);
  struct Case {
    const char* wrapped;
    uint32_t bits;
    const char* offset0;     // key stream bytes 0..31
    const char* offset4096;  // bytes 4096..4111
  } cases[] = {
      {cryptotest::kWrapped40Hex, 40, "b2396305f03dc027ccc3524a0a1118a86982944f18fc82d589c403a47a0d0919",
       "ff25b58995996707e51fbdf08b34d875"},
      {cryptotest::kWrapped128Hex, 128, "9ac7cc9a609d1ef7b2932899cde41b975248c4959014126a6e8a84f11d1a9e1c",
       "a36a4c301ae8ac13610ccbc12256cacc"},
  };
  // Twice through, so each key length follows the other on this thread.
  for (int pass = 0; pass < 2; ++pass)
    for (const Case& c : cases) {
      const std::vector<uint8_t> blob = cryptotest::SimpleBlob(c.wrapped);
      std::unique_ptr<CCryptKey> key;
      ASSERT_EQ(kErrorSuccess, context->ImportKey(blob.data(), blob.size(), &key));
      EXPECT_EQ(c.bits, key->KeyBits());
      const std::vector<uint8_t> stream = KeyStream(*key, 4112);
      EXPECT_EQ(FromHex(c.offset0), std::vector<uint8_t>(stream.begin(), stream.begin() + 32));
      EXPECT_EQ(FromHex(c.offset4096), std::vector<uint8_t>(stream.begin() + 4096, stream.end()));
      // Every call is a complete message: the stream starts over.
      EXPECT_EQ(std::vector<uint8_t>(stream.begin(), stream.begin() + 32), KeyStream(*key, 32));
      // Decryption is the same stream.
      std::vector<uint8_t> data(stream.begin(), stream.begin() + 32);
      size_t n = data.size();
      ASSERT_EQ(kErrorSuccess, key->Decrypt(data.data(), &n));
      EXPECT_EQ(std::vector<uint8_t>(32, 0), data);
    }
}

TEST_F(CryptoProviderTest, Md5MatchesRfc1321AndDerivedRc4KeyIsTheDigest) {
  auto context = OpenFixedKey();
  ASSERT_NE(nullptr, context);
  struct Case {
    const char* text;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<CCryptHash> hash;
    ASSERT_EQ(kErrorSuccess, context->CreateHash(kCalgMd5, &hash));
    ASSERT_EQ(kErrorSuccess, hash->HashData(reinterpret_cast<const uint8_t*>(c.text), std::strlen(c.text)));
    uint8_t value[16];
    size_t length = sizeof(value);
    ASSERT_EQ(kErrorSuccess, hash->GetHashValue(value, &length));
    EXPECT_EQ(FromHex(c.digest), std::vector<uint8_t>(value, value + 16)) << c.text;
    EXPECT_EQ(kNteBadHashState, hash->HashData(reinterpret_cast<const uint8_t*>("x"), 1));
  }

  // CryptDeriveKey(RC4, 128 bits) from MD5("abc") is the RC4 key of the 16 digest bytes, no
  // salt: the same stream as a session key of those bytes wrapped by hand.
  std::unique_ptr<CCryptHash> hash;
  ASSERT_EQ(kErrorSuccess, context->CreateHash(kCalgMd5, &hash));
  ASSERT_EQ(kErrorSuccess, hash->HashData(reinterpret_cast<const uint8_t*>("abc"), 3));
  std::unique_ptr<CCryptKey> derived;
  ASSERT_EQ(kErrorSuccess, context->DeriveKey(kCalgRc4, *hash, 128u << 16, &derived));
  EXPECT_EQ(128u, derived->KeyBits());
  const std::vector<uint8_t> blob = cryptotest::SimpleBlob(cryptotest::kWrappedMd5AbcHex);
  std::unique_ptr<CCryptKey> imported;
  ASSERT_EQ(kErrorSuccess, context->ImportKey(blob.data(), blob.size(), &imported));
  EXPECT_EQ(KeyStream(*imported, 64), KeyStream(*derived, 64));
  // The same key stream as computed outside (openssl enc -rc4 -K 900150...).
  EXPECT_EQ(FromHex("2be4e9c0308482ea75ae551293fbbdad4c97c516b61dc20e825290767707d33a"), KeyStream(*derived, 32));

  std::unique_ptr<CCryptHash> other;
  EXPECT_EQ(kNteBadAlgId, context->CreateHash(0x8004 /* SHA-1 */, &other));
}

TEST_F(CryptoProviderTest, ImportRefusesBlobsOfTheWrongShape) {
  auto context = OpenFixedKey();
  ASSERT_NE(nullptr, context);
  const std::vector<uint8_t> good = cryptotest::SimpleBlob(cryptotest::kWrapped128Hex);
  auto with = [&](size_t at, uint8_t value) {
    std::vector<uint8_t> b = good;
    b[at] = value;
    return b;
  };
  std::vector<uint8_t> longer = good;
  longer.push_back(0);
  struct Case {
    std::vector<uint8_t> blob;
    uint32_t code;
    const char* why;
  } cases[] = {
      {{}, kNteBadData, "empty"},
      {std::vector<uint8_t>(good.begin(), good.begin() + 11), kNteBadData, "shorter than the headers"},
      {std::vector<uint8_t>(good.begin(), good.end() - 1), kNteBadLen, "one key byte short"},
      {longer, kNteBadLen, "one byte too many"},
      {with(0, 0x06), kNteBadType, "a PUBLICKEYBLOB"},
      {with(1, 0x01), 0x80090007, "another blob version"},
      {cryptotest::SimpleBlob(cryptotest::kWrapped128Hex, 0x6603 /* 3DES */), kNteBadAlgId, "a block cipher"},
      {cryptotest::SimpleBlob(cryptotest::kWrapped128Hex, 0x6801, 0xA401), kNteBadAlgId, "another wrapping"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<CCryptKey> key;
    EXPECT_EQ(c.code, context->ImportKey(c.blob.data(), c.blob.size(), &key)) << c.why;
    EXPECT_EQ(nullptr, key) << c.why;
  }

  std::unique_ptr<CCryptContext> empty;
  ASSERT_EQ(kErrorSuccess, CCryptContext::Acquire("Empty", kCryptNewKeyset, &empty, m_folder.Path()));
  std::unique_ptr<CCryptKey> key;
  EXPECT_EQ(kNteNoKey, empty->ImportKey(good.data(), good.size(), &key));
}

TEST_F(CryptoProviderTest, BadPaddingGivesAStableKeyThatRevealsNothing) {
  auto context = OpenFixedKey();
  ASSERT_NE(nullptr, context);
  const std::vector<uint8_t> good = cryptotest::SimpleBlob(cryptotest::kWrapped128Hex);
  std::unique_ptr<CCryptKey> real;
  ASSERT_EQ(kErrorSuccess, context->ImportKey(good.data(), good.size(), &real));
  for (const char* wrapped : {cryptotest::kWrappedBadPaddingHex, cryptotest::kWrapped160Hex}) {
    const std::vector<uint8_t> blob = cryptotest::SimpleBlob(wrapped);
    std::unique_ptr<CCryptKey> first, second;
    ASSERT_EQ(kErrorSuccess, context->ImportKey(blob.data(), blob.size(), &first));
    ASSERT_EQ(kErrorSuccess, context->ImportKey(blob.data(), blob.size(), &second));
    EXPECT_EQ(128u, first->KeyBits());
    EXPECT_EQ(KeyStream(*first, 32), KeyStream(*second, 32)) << "same blob, same key";
    EXPECT_NE(KeyStream(*real, 32), KeyStream(*first, 32));
  }
}

TEST_F(CryptoProviderTest, EncryptionChecksCapacityAndKeyKind) {
  auto context = OpenFixedKey();
  ASSERT_NE(nullptr, context);
  const std::vector<uint8_t> blob = cryptotest::SimpleBlob(cryptotest::kWrapped128Hex);
  std::unique_ptr<CCryptKey> key;
  ASSERT_EQ(kErrorSuccess, context->ImportKey(blob.data(), blob.size(), &key));
  uint8_t data[16] = {};
  size_t length = 16;
  EXPECT_EQ(kNteBadLen, key->Encrypt(data, &length, 15));
  length = 0;
  EXPECT_EQ(kErrorSuccess, key->Encrypt(data, &length, 0));
  EXPECT_EQ(0u, length);

  std::unique_ptr<CCryptKey> exchange;
  ASSERT_EQ(kErrorSuccess, context->GetUserKey(kAtKeyExchange, &exchange));
  length = 16;
  EXPECT_EQ(kNteBadKey, exchange->Encrypt(data, &length, 16));
  EXPECT_EQ(kNteBadKey, key->ExportPublicKey(nullptr, &length));

  uint8_t random[64] = {};
  EXPECT_EQ(kErrorSuccess, context->GenRandom(sizeof(random), random));
  EXPECT_NE(std::vector<uint8_t>(64, 0), std::vector<uint8_t>(random, random + 64));
}

TEST(CryptoErrorTexts, StartUpCodesHaveTheirSystemTexts) {
  RegisterCryptoErrorTexts();
  EXPECT_EQ("Keyset does not exist\r\n", GetSystemErrorText(kNteBadKeyset));
  EXPECT_EQ("Key not valid for use in specified state.\r\n", GetSystemErrorText(kNteBadKeyState));
  EXPECT_EQ("Key does not exist.\r\n", GetSystemErrorText(kNteNoKey));
  EXPECT_EQ("Object already exists.\r\n", GetSystemErrorText(kNteExists));
}
