// The one service through which all lane and portal cryptography goes: the server's key
// container and RSA exchange key pair, the public key text of the lane greeting, the lane and
// portal challenge keys, random bytes, and RC4 encryption and decryption under the session
// keys that lanes send wrapped with the public key. Every operation but GetPublicKeyString
// holds the service's lock for its whole run, so the shared context and keys are used by one
// thread at a time.
//
// Start-up reads the [crypto] settings lane_passphrase, portal_passphrase (1 to 100
// characters each), passphrase_even_add and passphrase_odd_add (0 to 255). They are never
// logged.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/Crypto.h"

class CLogWriter;
namespace platform {
class CSettings;
}

class CCryptoService {
public:
  // The key container that holds the server's exchange key pair.
  // How many imported session keys the service keeps (see m_sessionKeys).
  static constexpr size_t kSessionKeyCacheSize = 256;
  static constexpr char kContainerName[] = "BrimtollValueLinkIP_Host{5E1C7A30-2B9D-4F61-8C04-9A7D3E21B6F5}";

  // logger null: the process logger; settings null: platform::GetSettings(); keyStoreFolder
  // empty: platform::GetKeyStoreFolder(). Does nothing else.
  explicit CCryptoService(CLogWriter* logger = nullptr, const platform::CSettings* settings = nullptr,
                          std::string keyStoreFolder = std::string());
  virtual ~CCryptoService();
  CCryptoService(const CCryptoService&) = delete;
  CCryptoService& operator=(const CCryptoService&) = delete;

  // Opens or creates the key container, makes sure it holds the exchange key pair, exports the
  // public key text and derives both challenge keys, logging each attempt. True when all are
  // ready; a failed start leaves what it made for StopCrypto.
  bool StartCrypto();
  // Destroys every key and hash held and releases the context. Always true. The public key
  // text stays.
  bool StopCrypto();
  // DC1, the upper-case hex of the exchange key's PUBLICKEYBLOB, DC2; empty before a start
  // exported it. Reads without the lock: only the start writes it, before any session runs.
  std::string GetPublicKeyString() const;
  // Fills count bytes of the buffer with random bytes.
  bool GenRandom(uint32_t count, unsigned char* buffer);
  // Encrypts length bytes in place under the lane (portal) challenge key as one complete
  // message, from the start of the key stream; length stays the same. False when the key is
  // not ready or length exceeds capacity.
  bool EncryptClientChallenge(unsigned char* buffer, uint32_t& length, uint32_t capacity);
  bool EncryptPortalChallenge(unsigned char* buffer, uint32_t& length, uint32_t capacity);
  // Imports the session-key blob and decrypts the hex text; output is the decrypted text up to
  // its first zero byte. False for a blob that does not import, an empty or odd-length text,
  // or a failed decryption (only the last is logged).
  bool DecryptWithSessionKey(const unsigned char* blob, uint32_t blobLength, const std::string& hexText,
                             std::string& output);
  // Imports the session-key blob and encrypts the plain text; output is the hex of the
  // encrypted bytes (twice as many digits as the text has characters).
  bool EncryptWithSessionKey(const unsigned char* blob, uint32_t blobLength, std::string& output,
                             const std::string& plainText);

private:
  bool EncryptChallenge(const platform::CCryptKey* key, unsigned char* buffer, uint32_t& length, uint32_t capacity);
  bool AcquireContainer();
  bool DeriveChallengeKeys();
  // The RC4 key of a session-key blob: imported once, then kept so that the reply to a request
  // reuses it instead of unwrapping the blob with the private key again. Null when the blob is
  // refused. REQUIRES: m_lock held.
  const platform::CCryptKey* SessionKeyLocked(const unsigned char* blob, uint32_t blobLength);
  void Log(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void LogStartError(uint32_t code, bool second = false) const;

  CLogWriter* const m_logger;
  const platform::CSettings* const m_settings;
  const std::string m_keyStoreFolder;

  std::mutex m_lock;  // guards everything below except m_publicKeyText
  std::unique_ptr<platform::CCryptContext> m_context;
  std::unique_ptr<platform::CCryptKey> m_exchangeKey;
  std::unique_ptr<platform::CCryptKey> m_laneChallengeKey;
  std::unique_ptr<platform::CCryptKey> m_portalChallengeKey;
  std::unique_ptr<platform::CCryptHash> m_laneHash;
  std::unique_ptr<platform::CCryptHash> m_portalHash;
  std::string m_publicKeyText;
  // Recently imported session keys, newest first, at most kSessionKeyCacheSize of them. Each
  // entry is a function of its blob and the exchange key alone, so reusing one gives exactly
  // what a fresh import would; the list is emptied whenever the exchange key goes.
  std::list<std::pair<std::string, std::unique_ptr<platform::CCryptKey>>> m_sessionKeys;
  // The same entries by blob, so a lookup costs one hash whether or not the blob is there.
  std::unordered_map<std::string_view, decltype(m_sessionKeys)::iterator> m_sessionKeyIndex;
};

// The program's crypto service; started by the application at start-up.
extern CCryptoService g_CryptoService;
