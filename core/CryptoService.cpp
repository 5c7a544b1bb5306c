// Start-up walks the key container through up to four attempts (open, create, delete and
// create again), then gets or generates the exchange key pair, exports its public half and
// derives the two challenge keys from the pass phrases. Each attempt writes its own log lines,
// which support staff read to tell a fresh key store from a damaged one.
#include "core/CryptoService.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "core/HexConverter.h"
#include "core/Logger.h"
#include "core/TextHelpers.h"
#include "platform/Settings.h"

CCryptoService g_CryptoService;

namespace {
constexpr char kSection[] = "crypto";
constexpr size_t kMaxPassPhrase = 100;
// The upper 16 bits of the flags carry the key length in bits, so this is 0x00800000.
constexpr uint32_t kRc4Flags128 = 128u << 16;
constexpr uint32_t kNteBadUid = 0x80090001;  // a call without a context

// The pass phrases and the two constants of their transformation.
struct PassPhrases {
  std::string lane;
  std::string portal;
  long evenAdd = 0;
  long oddAdd = 0;
};

// A phrase of 100 characters passes and one of 101 fails. The error text names the section and key
// but not the phrase, because DeriveChallengeKeys logs it. *value is written only on success.
bool ReadPassPhrase(const platform::CSettings& settings, const char* key, std::string* value, std::string* error) {
  std::optional<std::string> found = settings.GetRequired(kSection, key, error);
  if (!found) return false;
  if (found->empty() || found->size() > kMaxPassPhrase) {
    *error = std::string("invalid setting [") + kSection + "] " + key + ": must be 1 to 100 characters";
    return false;
  }
  *value = std::move(*found);
  return true;
}

bool ReadAdd(const platform::CSettings& settings, const char* key, long* value, std::string* error) {
  // Presence is tested on its own, so an absent constant is reported as missing and does not pass
  // as a number.
  if (!settings.Get(kSection, key)) {
    *error = std::string("missing required setting [") + kSection + "] " + key;
    return false;
  }
  std::optional<long> found = settings.GetInt(kSection, key, 0, 0, 255, error);
  if (!found) return false;
  *value = *found;
  return true;
}

bool ReadPassPhrases(const platform::CSettings& settings, PassPhrases* phrases, std::string* error) {
  // The chain stops at the first bad setting, whose error is the one reported. By then the lane
  // phrase may already be filled in, which is why the caller wipes both phrases on failure too.
  return ReadPassPhrase(settings, "lane_passphrase", &phrases->lane, error) &&
         ReadPassPhrase(settings, "portal_passphrase", &phrases->portal, error) &&
         ReadAdd(settings, "passphrase_even_add", &phrases->evenAdd, error) &&
         ReadAdd(settings, "passphrase_odd_add", &phrases->oddAdd, error);
}

// Each character is raised by the even or odd constant by its position (from 0); a character
// that becomes 0 is 1 instead.
std::vector<uint8_t> TransformPassPhrase(const std::string& phrase, long evenAdd, long oddAdd) {
  std::vector<uint8_t> bytes(phrase.size());
  for (size_t i = 0; i < phrase.size(); ++i) {
    const long add = i % 2 == 0 ? evenAdd : oddAdd;
    // The sum wraps at 256: 'A' (65) plus 200 is 265 and is stored as 9, while 'A' plus 191 is
    // 256, wraps to 0 and is stored as 1.
    uint8_t c = static_cast<uint8_t>(static_cast<unsigned char>(phrase[i]) + static_cast<unsigned>(add));
    bytes[i] = c == 0 ? 1 : c;
  }
  return bytes;
}

void Wipe(std::string& text) {
  // Writing through a volatile pointer keeps the compiler from dropping these stores as useless,
  // since the text is not read again afterwards.
  volatile char* p = text.data();
  for (size_t i = 0; i < text.size(); ++i) p[i] = 0;
}
void Wipe(std::vector<uint8_t>& bytes) {
  volatile uint8_t* p = bytes.data();
  for (size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
}
}  // namespace

CCryptoService::CCryptoService(CLogWriter* logger, const platform::CSettings* settings, std::string keyStoreFolder)
    : m_logger(logger), m_settings(settings), m_keyStoreFolder(std::move(keyStoreFolder)) {}

CCryptoService::~CCryptoService() = default;

void CCryptoService::Log(const char* format, ...) const {
  va_list args;
  va_start(args, format);
  const std::string line = FormatStringV(format, args);
  va_end(args);
  // The finished line goes through "%s", so a percent sign in a system error text is not taken as
  // a format again. The default logger is looked up per call, not when the object is constructed.
  WriteLog(m_logger != nullptr ? m_logger : GetLogger(), "%s", line.c_str());
}

// The second form, "Crypto2", marks a failure of attempt D; the other failures use the first form.
void CCryptoService::LogStartError(uint32_t code, bool second) const {
  const std::string text = GetSystemErrorText(code);
  if (second)
    Log("Error %x  %s Attempting to Start 128 bit Crypto2", code, text.c_str());
  else
    Log("Error %x  %s Attempting to Start 128 bit Crypto", code, text.c_str());
}

// Stops at the first attempt that succeeds. True does not prove that a container was opened, since
// an unexpected error from attempt A also returns true; StartCrypto therefore tests m_context
// before it asks for the key.
bool CCryptoService::AcquireContainer() {
  using platform::CCryptContext;
  Log("Trying ::CtAcCt('A')");
  uint32_t code = CCryptContext::Acquire(kContainerName, 0, &m_context, m_keyStoreFolder);
  if (code == platform::kErrorSuccess) {
    Log("Success on Trying ::CtAcCt('A')");
    return true;
  }
  Log("Failed ('A') with [0x%x] %s", code, GetSystemErrorText(code).c_str());
  if (code != platform::kNteBadKeyset && code != platform::kNteBadKeyState) {
    Log("Not Handled When Failure is not NTE_BAD_KEYSET and is not NTE_BAD_KEY_STATE");
    return true;  // the key step and the export fail in turn
  }
  Log("NTE_BAD_KEYSET and NTE_BAD_KEY_STATE handler");

  Log("Trying ::CryptAcquireContext('B')");
  // Any failure here, whatever its code, leads on to the delete in attempt C, which discards the
  // keys stored in the container.
  code = CCryptContext::Acquire(kContainerName, platform::kCryptNewKeyset, &m_context, m_keyStoreFolder);
  if (code == platform::kErrorSuccess) {
    Log("Success on Trying ::CryptAcquireContext('B')");
    return true;
  }
  Log("Failed ('B') with [0x%x] %s", code, GetSystemErrorText(code).c_str());

  Log("Trying ::CryptAcquireContext('C')");
  // The delete gets a pointer of its own, because a deleted container gives no context to work
  // with and m_context must not receive it.
  std::unique_ptr<CCryptContext> deleted;
  code = CCryptContext::Acquire(kContainerName, platform::kCryptDeleteKeyset, &deleted, m_keyStoreFolder);
  if (code != platform::kErrorSuccess) {
    Log("Failed ('C') with [0x%x] %s", code, GetSystemErrorText(code).c_str());
    LogStartError(code);
    Log("Unable to Delete Keyset...");
    return false;
  }
  Log("Success on Trying ::CryptAcquireContext('C')");
  Log("Deleted Keyset ...");

  Log("Trying ::CryptAcquireContext('D')");
  code = CCryptContext::Acquire(kContainerName, platform::kCryptNewKeyset, &m_context, m_keyStoreFolder);
  if (code == platform::kErrorSuccess) {
    Log("Success on Trying ::CryptAcquireContext('D')");
    return true;
  }
  Log("Failed ('D') with [0x%x] %s", code, GetSystemErrorText(code).c_str());
  LogStartError(code, true);
  return false;
}

// Needs m_context to be set, so StartCrypto runs it last. Each phrase is transformed, hashed with
// MD5 and turned into an RC4 key, and the readable copies are wiped as soon as the next form
// exists.
bool CCryptoService::DeriveChallengeKeys() {
  PassPhrases phrases;
  std::string error;
  if (!ReadPassPhrases(m_settings != nullptr ? *m_settings : platform::GetSettings(), &phrases, &error)) {
    Log("%s", error.c_str());  // names the key, never the value
    Wipe(phrases.lane);
    Wipe(phrases.portal);
    return false;
  }
  std::vector<uint8_t> lane = TransformPassPhrase(phrases.lane, phrases.evenAdd, phrases.oddAdd);
  std::vector<uint8_t> portal = TransformPassPhrase(phrases.portal, phrases.evenAdd, phrases.oddAdd);
  Wipe(phrases.lane);
  Wipe(phrases.portal);

  // Each step runs only while code is still success, so the first error is the one logged, and the
  // two wipes below run whether or not hashing worked.
  uint32_t code = m_context->CreateHash(platform::kCalgMd5, &m_laneHash);
  if (code == platform::kErrorSuccess) code = m_context->CreateHash(platform::kCalgMd5, &m_portalHash);
  if (code == platform::kErrorSuccess) code = m_laneHash->HashData(lane.data(), lane.size());
  if (code == platform::kErrorSuccess) code = m_portalHash->HashData(portal.data(), portal.size());
  Wipe(lane);
  Wipe(portal);
  if (code == platform::kErrorSuccess)
    code = m_context->DeriveKey(platform::kCalgRc4, *m_laneHash, kRc4Flags128, &m_laneChallengeKey);
  if (code == platform::kErrorSuccess)
    code = m_context->DeriveKey(platform::kCalgRc4, *m_portalHash, kRc4Flags128, &m_portalChallengeKey);
  if (code != platform::kErrorSuccess) {
    LogStartError(code);
    return false;
  }
  // The hashes served only to derive the keys, which no longer depend on them.
  m_laneHash.reset();
  m_portalHash.reset();
  return true;
}

bool CCryptoService::StartCrypto() {
  std::lock_guard<std::mutex> guard(m_lock);
  // Cached session keys belong to the previous context, so they go before a new one is acquired.
  // The index is emptied first because it holds iterators into the list.
  m_sessionKeyIndex.clear();
  m_sessionKeys.clear();
  if (!AcquireContainer()) return false;

  Log("Trying ::CtGtUKy('GA')");
  // Without a context the code is kNteBadUid, not kNteNoKey, so the branch that calls GenKey
  // through m_context is not entered.
  uint32_t code = m_context ? m_context->GetUserKey(platform::kAtKeyExchange, &m_exchangeKey) : kNteBadUid;
  if (code == platform::kErrorSuccess) {
    Log("Success on Trying CtGtUKy('GA')");
  } else {
    Log("Failed ('GA') with [0x%x] %s", code, GetSystemErrorText(code).c_str());
    if (code == platform::kNteNoKey) {
      Log("Failure is NTE_NO_KEY");
      Log("Trying ::CryptGenKey('GB')");
      code = m_context->GenKey(platform::kAtKeyExchange, 0, &m_exchangeKey);
      if (code != platform::kErrorSuccess) {
        Log("Failed ('GB') with [0x%x] %s", code, GetSystemErrorText(code).c_str());
        LogStartError(code);
        return false;
      }
      Log("Success on Trying CryptGenKey('GB')");
    } else {
      // Control goes on to the export, where a missing exchange key becomes kNteBadKey and fails
      // the start with its own log line.
      Log("Not Handled When Failure is not NTE_NO_KEY");
    }
  }

  // The public key blob: its size first, then the blob.
  size_t size = 0;
  // A null buffer asks only for the size. The second call fills the blob and may adjust size,
  // which is then the count converted to hex.
  code = m_exchangeKey ? m_exchangeKey->ExportPublicKey(nullptr, &size) : platform::kNteBadKey;
  std::vector<uint8_t> blob(size);
  if (code == platform::kErrorSuccess) code = m_exchangeKey->ExportPublicKey(blob.data(), &size);
  if (code != platform::kErrorSuccess) {
    LogStartError(code);
    return false;
  }
  // DC1 and DC2 frame the hex text. It is set before the challenge keys are derived, so it stays
  // set if that last step fails.
  m_publicKeyText = std::string(1, DC1) + CHexConverter().BytesToHex(static_cast<uint32_t>(size), blob.data()) + DC2;

  return DeriveChallengeKeys();
}

// Keys and hashes are released before m_context, the context they were made in. A second call, or
// one without a start, finds nothing to release and still returns true.
bool CCryptoService::StopCrypto() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_sessionKeyIndex.clear();
  m_sessionKeys.clear();
  m_laneChallengeKey.reset();
  m_exchangeKey.reset();
  m_portalChallengeKey.reset();
  m_laneHash.reset();
  m_portalHash.reset();
  m_context.reset();
  return true;
}

std::string CCryptoService::GetPublicKeyString() const { return m_publicKeyText; }

bool CCryptoService::GenRandom(uint32_t count, unsigned char* buffer) {
  std::lock_guard<std::mutex> guard(m_lock);
  // The && keeps a call before StartCrypto or after StopCrypto from reaching a null context; it
  // returns false instead.
  return m_context && m_context->GenRandom(count, buffer) == platform::kErrorSuccess;
}

// Encrypts in place: length goes in as the number of plain bytes and comes out as the number of
// encrypted ones, while capacity is the size of the whole buffer. On failure length keeps its
// value. The caller holds m_lock.
bool CCryptoService::EncryptChallenge(const platform::CCryptKey* key, unsigned char* buffer, uint32_t& length,
                                      uint32_t capacity) {
  if (key == nullptr) return false;
  size_t dataLength = length;
  if (key->Encrypt(buffer, &dataLength, capacity) != platform::kErrorSuccess) return false;
  length = static_cast<uint32_t>(dataLength);
  return true;
}

bool CCryptoService::EncryptClientChallenge(unsigned char* buffer, uint32_t& length, uint32_t capacity) {
  std::lock_guard<std::mutex> guard(m_lock);
  return EncryptChallenge(m_laneChallengeKey.get(), buffer, length, capacity);
}

bool CCryptoService::EncryptPortalChallenge(unsigned char* buffer, uint32_t& length, uint32_t capacity) {
  std::lock_guard<std::mutex> guard(m_lock);
  return EncryptChallenge(m_portalChallengeKey.get(), buffer, length, capacity);
}

// Returns the key for a blob from the cache, or imports and caches it. The caller must hold m_lock
// and have checked m_context. The cache owns the key, and a later import may evict it, so the
// pointer must not be used after the lock is released.
const platform::CCryptKey* CCryptoService::SessionKeyLocked(const unsigned char* blob, uint32_t blobLength) {
  if (blob == nullptr) return nullptr;
  const std::string_view wanted(reinterpret_cast<const char*>(blob), blobLength);
  const auto found = m_sessionKeyIndex.find(wanted);
  if (found != m_sessionKeyIndex.end()) {
    // Splicing moves the entry to the front without invalidating its iterator, so the index needs
    // no update.
    m_sessionKeys.splice(m_sessionKeys.begin(), m_sessionKeys, found->second);
    return m_sessionKeys.front().second.get();
  }
  std::unique_ptr<platform::CCryptKey> key;
  // A failed import is not cached, so the same blob is tried again next time.
  if (m_context->ImportKey(blob, blobLength, &key) != platform::kErrorSuccess || !key) return nullptr;
  m_sessionKeys.emplace_front(std::string(wanted), std::move(key));
  m_sessionKeyIndex.emplace(m_sessionKeys.front().first, m_sessionKeys.begin());
  // The front is the most recently used key and the back the least. With a limit of 2, importing A
  // and B, using A, then importing C gives C, A, B, and B is dropped. The index entry goes first,
  // because its key is read from the list entry.
  if (m_sessionKeys.size() > kSessionKeyCacheSize) {
    m_sessionKeyIndex.erase(m_sessionKeys.back().first);
    m_sessionKeys.pop_back();
  }
  return m_sessionKeys.front().second.get();
}

bool CCryptoService::DecryptWithSessionKey(const unsigned char* blob, uint32_t blobLength, const std::string& hexText,
                                           std::string& output) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_context) return false;
  const platform::CCryptKey* key = SessionKeyLocked(blob, blobLength);
  if (key == nullptr) return false;
  // Two hex characters make one byte, so an odd length cannot be converted and is refused, as is
  // empty text.
  if (hexText.empty() || hexText.size() % 2 != 0) return false;

  const CHexConverter hex;
  const size_t count = hexText.size() / 2;
  // Eight hex characters give a count of 4 and a 9-byte buffer; length starts at 4, so the spare
  // zero bytes are not decrypted.
  std::vector<unsigned char> buffer(count + 5, 0);
  hex.HexPairsToBytes(hexText.data(), count, buffer.data());
  size_t length = count;
  const uint32_t code = key->Decrypt(buffer.data(), &length);
  if (code != platform::kErrorSuccess) {
    Log("Error %x during CryptDecrypt!", code);
    return false;
  }
  // The text ends at the first zero byte: six decrypted bytes 'O', 'K', 0 and three more give
  // "OK". Without a zero, the whole decrypted length is taken. output changes only on success.
  const void* zero = std::memchr(buffer.data(), 0, length);
  const size_t textLength =
      zero ? static_cast<size_t>(static_cast<const unsigned char*>(zero) - buffer.data()) : length;
  output.assign(reinterpret_cast<const char*>(buffer.data()), textLength);
  return true;
}

bool CCryptoService::EncryptWithSessionKey(const unsigned char* blob, uint32_t blobLength, std::string& output,
                                           const std::string& plainText) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_context) return false;
  const platform::CCryptKey* key = SessionKeyLocked(blob, blobLength);
  if (key == nullptr) return false;
  // The copy is encrypted in place, so plainText stays as it was. The capacity passed is the
  // text's own length, which leaves no room for a cipher that pads its output.
  std::vector<unsigned char> buffer(plainText.begin(), plainText.end());
  size_t length = buffer.size();
  const uint32_t code = key->Encrypt(buffer.data(), &length, buffer.size());
  if (code != platform::kErrorSuccess) {
    Log("Error %x during CryptEncrypt!", code);
    return false;
  }
  // Written only after plainText has been read and encrypted, so one string may serve as both
  // arguments, and a failure leaves output unchanged.
  output = CHexConverter().BytesToHex(static_cast<uint32_t>(length), buffer.data());
  return true;
}
