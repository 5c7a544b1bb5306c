// The crypto provider the rest of the system sees: a named key container holding one RSA
// exchange key pair, public-key export and session-key import in the CryptoAPI blob layouts,
// MD5 hashes, hash-derived RC4 keys, RC4 encryption of whole messages and random bytes. It
// reproduces the outcomes and error codes of the CryptoAPI calls ("Microsoft Enhanced
// Cryptographic Provider v1.0", PROV_RSA_FULL) on OpenSSL 3, in a library context of its own
// with the default and legacy providers (RC4 lives in legacy).
//
// Every call returns 0 on success or the CryptoAPI error code (what GetLastError would give);
// GetSystemErrorText knows their texts once any context has been acquired or
// RegisterCryptoErrorTexts has run. Objects are not locked: one thread uses a context and
// its keys at a time (the crypto service holds its own lock around each operation).
//
// Container files: one per container in the key store folder (platform/KeyStore.h), mode
// 0600, replaced atomically, so a key pair survives restarts and is never half-written. The
// private key never leaves the container file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

// Error codes (HRESULT values as CryptoAPI reports them).
inline constexpr uint32_t kErrorSuccess = 0;
inline constexpr uint32_t kErrorMoreData = 234;             // ERROR_MORE_DATA
inline constexpr uint32_t kNteBadKey = 0x80090003;          // NTE_BAD_KEY
inline constexpr uint32_t kNteBadLen = 0x80090004;          // NTE_BAD_LEN
inline constexpr uint32_t kNteBadData = 0x80090005;         // NTE_BAD_DATA
inline constexpr uint32_t kNteBadAlgId = 0x80090008;        // NTE_BAD_ALGID
inline constexpr uint32_t kNteBadFlags = 0x80090009;        // NTE_BAD_FLAGS
inline constexpr uint32_t kNteBadType = 0x8009000A;         // NTE_BAD_TYPE
inline constexpr uint32_t kNteBadKeyState = 0x8009000B;     // NTE_BAD_KEY_STATE
inline constexpr uint32_t kNteBadHashState = 0x8009000C;    // NTE_BAD_HASH_STATE
inline constexpr uint32_t kNteNoKey = 0x8009000D;           // NTE_NO_KEY
inline constexpr uint32_t kNteNoMemory = 0x8009000E;        // NTE_NO_MEMORY
inline constexpr uint32_t kNteExists = 0x8009000F;          // NTE_EXISTS
inline constexpr uint32_t kNtePerm = 0x80090010;            // NTE_PERM
inline constexpr uint32_t kNteBadKeyset = 0x80090016;       // NTE_BAD_KEYSET
inline constexpr uint32_t kNteBadKeysetParam = 0x8009001F;  // NTE_BAD_KEYSET_PARAM
inline constexpr uint32_t kNteFail = 0x80090020;            // NTE_FAIL

// Acquire flags.
inline constexpr uint32_t kCryptNewKeyset = 0x00000008;     // CRYPT_NEWKEYSET
inline constexpr uint32_t kCryptDeleteKeyset = 0x00000010;  // CRYPT_DELETEKEYSET

// Key specs, algorithm ids and blob types.
inline constexpr uint32_t kAtKeyExchange = 1;         // AT_KEYEXCHANGE
inline constexpr uint32_t kCalgRc4 = 0x6801;          // CALG_RC4
inline constexpr uint32_t kCalgMd5 = 0x8003;          // CALG_MD5
inline constexpr uint32_t kCalgRsaKeyx = 0xA400;      // CALG_RSA_KEYX
inline constexpr uint8_t kSimpleBlob = 0x01;          // SIMPLEBLOB
inline constexpr uint8_t kPublicKeyBlob = 0x06;       // PUBLICKEYBLOB
inline constexpr uint8_t kCurBlobVersion = 0x02;      // CUR_BLOB_VERSION
inline constexpr uint32_t kRsaPubMagic = 0x31415352;  // "RSA1"
inline constexpr uint32_t kDefaultRsaBits = 1024;     // the Enhanced provider's exchange key length
inline constexpr uint32_t kRsaExponent = 65537;

// Registers the texts of the codes above with GetSystemErrorText. Idempotent.
void RegisterCryptoErrorTexts();

class CCryptHash;
class CCryptKey;

// An acquired context on one key container (CryptAcquireContext).
class CCryptContext {
public:
  ~CCryptContext();
  CCryptContext(const CCryptContext&) = delete;
  CCryptContext& operator=(const CCryptContext&) = delete;

  // flags 0: opens the container (kNteBadKeyset when its file does not exist, kNteBadKeyState
  // when its content is not a container or its key pair is not whole or does not match: the
  // pair is checked and a round trip made through it whenever a container is read; kNtePerm or
  // kNteFail when the file cannot be read:
  // no rights, or an I/O error). kCryptNewKeyset: creates an empty container
  // (kNteExists when its file exists). kCryptDeleteKeyset: deletes the container's file and
  // leaves *context empty (kNteBadKeyset when there is none). A name that cannot be a file
  // name in the store (empty, "/", leading '.', control characters) is kNteBadKeysetParam.
  // Containers live in GetKeyStoreFolder() unless a folder is given.
  static uint32_t Acquire(const std::string& container, uint32_t flags, std::unique_ptr<CCryptContext>* context,
                          const std::string& folder = std::string());

  // The container's exchange key pair (CryptGetUserKey); kNteNoKey when it holds none.
  uint32_t GetUserKey(uint32_t keySpec, std::unique_ptr<CCryptKey>* key);
  // Generates the exchange key pair (CryptGenKey with AT_KEYEXCHANGE): RSA, exponent 65537,
  // the bit length in the upper 16 bits of flags (0 gives 1024; 512 to 16384 in steps of 8),
  // no other flag. The pair replaces any earlier one and is stored in the container file
  // before the call returns; the private key is not exportable.
  uint32_t GenKey(uint32_t keySpec, uint32_t flags, std::unique_ptr<CCryptKey>* key);
  // Imports a SIMPLEBLOB (CryptImportKey without an import key): BLOBHEADER 01 02 00 00 and
  // CALG_RC4, ALG_ID CALG_RSA_KEYX, then the PKCS#1 v1.5 encryption of the key under the
  // container's exchange key, least significant byte first. Only RC4 keys of 40 to 128 bits
  // are taken. A blob of the wrong size or layout fails (kNteBadType, kNteBadAlgId,
  // kNteBadLen, kNteNoKey); once the layout is right the import succeeds: an encrypted part
  // that does not unwrap to a valid key gives a key derived from the blob and the private key
  // (implicit rejection), so neither the result nor the timing tells a sender whether the
  // padding was valid.
  uint32_t ImportKey(const uint8_t* blob, size_t length, std::unique_ptr<CCryptKey>* key);
  // An MD5 hash object (CryptCreateHash with CALG_MD5); other algorithms are kNteBadAlgId.
  uint32_t CreateHash(uint32_t algId, std::unique_ptr<CCryptHash>* hash);
  // CryptDeriveKey for CALG_RC4: the key is the first (flags >> 16) / 8 bytes of the hash
  // value (40 to 128 bits; 0 gives 128), no salt. The hash can take no more data afterwards.
  uint32_t DeriveKey(uint32_t algId, CCryptHash& hash, uint32_t flags, std::unique_ptr<CCryptKey>* key);
  // Fills the buffer with count bytes from OpenSSL's generator (CryptGenRandom).
  uint32_t GenRandom(size_t count, uint8_t* buffer);

private:
  class CImpl;
  explicit CCryptContext(std::unique_ptr<CImpl> impl);
  std::unique_ptr<CImpl> m_impl;
};

// A key handle: the exchange key pair or an RC4 session or challenge key.
class CCryptKey {
public:
  ~CCryptKey();
  CCryptKey(const CCryptKey&) = delete;
  CCryptKey& operator=(const CCryptKey&) = delete;

  // CryptExportKey of the exchange key as a PUBLICKEYBLOB: BLOBHEADER 06 02 00 00 00 A4 00 00,
  // RSAPUBKEY "RSA1", bit length, exponent, then the modulus least significant byte first
  // (148 bytes for 1024 bits). With blob null, *length becomes the size. With *length too
  // small, *length becomes the size and the result is kErrorMoreData. Other blob types and
  // RC4 keys fail with kNteBadType / kNteBadKey.
  uint32_t ExportPublicKey(uint8_t* blob, size_t* length) const;
  // RC4 over one complete message in place (CryptEncrypt / CryptDecrypt with Final TRUE):
  // every call starts from the beginning of the key stream, and the output is as long as the
  // input. *length is the data length; capacity must be at least that (kNteBadLen
  // otherwise). The exchange key encrypts nothing here (kNteBadKey).
  uint32_t Encrypt(uint8_t* data, size_t* length, size_t capacity) const;
  uint32_t Decrypt(uint8_t* data, size_t* length) const;

  bool IsExchangeKey() const;
  // The RC4 key length in bits (0 for the exchange key).
  uint32_t KeyBits() const;

private:
  friend class CCryptContext;
  class CImpl;
  explicit CCryptKey(std::unique_ptr<CImpl> impl);
  std::unique_ptr<CImpl> m_impl;
};

// An MD5 hash object (CryptCreateHash / CryptHashData / CryptGetHashParam(HP_HASHVAL)).
class CCryptHash {
public:
  ~CCryptHash();
  CCryptHash(const CCryptHash&) = delete;
  CCryptHash& operator=(const CCryptHash&) = delete;

  // kNteBadHashState once the value has been read or a key derived from it.
  uint32_t HashData(const uint8_t* data, size_t length);
  // The 16-byte digest; the hash is finished afterwards.
  uint32_t GetHashValue(uint8_t* value, size_t* length);

private:
  friend class CCryptContext;
  class CImpl;
  explicit CCryptHash(std::unique_ptr<CImpl> impl);
  std::unique_ptr<CImpl> m_impl;
};

}  // namespace platform
