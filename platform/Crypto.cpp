// The crypto provider on OpenSSL 3. One library context with the default and legacy providers
// serves every object; it is made on first use and kept for the life of the process (key
// objects may outlive any other static, so it is never torn down).
//
// Container file layout: the line "TESSGATE KEY CONTAINER 1", then, once a key pair has been
// generated, the pair as an unencrypted PKCS#8 PEM block. The file is the key store's only
// copy of the private key: mode 0600 in an owner-only folder.
#include "platform/Crypto.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/Files.h"
#include "platform/KeyStore.h"
#include "platform/SystemError.h"

namespace platform {

namespace {

constexpr char kContainerHeader[] = "TESSGATE KEY CONTAINER 1\n";
constexpr size_t kMinRc4Bytes = 5;   // 40 bits
constexpr size_t kMaxRc4Bytes = 16;  // 128 bits
constexpr size_t kMd5Bytes = 16;

struct CryptoLibrary {
  OSSL_LIB_CTX* context = nullptr;
  EVP_CIPHER* rc4 = nullptr;
  EVP_MD* md5 = nullptr;
  EVP_MD* sha256 = nullptr;
  EVP_MAC* hmac = nullptr;
  bool ready = false;

  CryptoLibrary() {
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    context = OSSL_LIB_CTX_new();
    if (context == nullptr) return;
    if (OSSL_PROVIDER_load(context, "default") == nullptr) return;
    if (OSSL_PROVIDER_load(context, "legacy") == nullptr) return;
    rc4 = EVP_CIPHER_fetch(context, "RC4", nullptr);
    md5 = EVP_MD_fetch(context, "MD5", nullptr);
    sha256 = EVP_MD_fetch(context, "SHA256", nullptr);
    hmac = EVP_MAC_fetch(context, "HMAC", nullptr);
    ready = rc4 != nullptr && md5 != nullptr && sha256 != nullptr && hmac != nullptr;
  }
};

// Never destroyed: key objects held by long-lived services are freed at exit.
const CryptoLibrary& Library() {
  static const CryptoLibrary* library = new CryptoLibrary();
  return *library;
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

void PutLe32(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}
uint32_t GetLe16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8); }
uint32_t GetLe32(const uint8_t* p) { return GetLe16(p) | (GetLe16(p + 2) << 16); }

bool ValidContainerName(const std::string& name) {
  if (name.empty() || name.size() > 200 || name[0] == '.') return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
  return true;
}

int NoPassword(char*, int, int, void*) { return 0; }

// The key pair is whole and its halves belong together: OpenSSL's full check of the pair (the
// primes, the exponents and the CRT values against each other and against the modulus), then a
// round trip of random bytes through the exchange key (encrypted with the public half,
// decrypted with the private). A pair that fails would still unwrap every session key a lane
// sends (implicit rejection gives a key for anything), only never the lane's own.
bool KeyPairHolds(EVP_PKEY* pair) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(Library().context, pair, nullptr));
  bool holds = ctx && EVP_PKEY_check(ctx.get()) == 1;
  uint8_t plain[32] = {};
  std::vector<uint8_t> cipher(static_cast<size_t>(EVP_PKEY_get_size(pair)));
  std::vector<uint8_t> back(cipher.size());
  size_t cipherLength = cipher.size(), backLength = back.size();
  holds =
      holds && RAND_bytes_ex(Library().context, plain, sizeof plain, 0) == 1 && EVP_PKEY_encrypt_init(ctx.get()) == 1 &&
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) == 1 &&
      EVP_PKEY_encrypt(ctx.get(), cipher.data(), &cipherLength, plain, sizeof plain) == 1 &&
      EVP_PKEY_decrypt_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) == 1 &&
      EVP_PKEY_decrypt(ctx.get(), back.data(), &backLength, cipher.data(), cipherLength) == 1 &&
      backLength == sizeof plain && CRYPTO_memcmp(back.data(), plain, sizeof plain) == 0;
  OPENSSL_cleanse(plain, sizeof plain);
  OPENSSL_cleanse(back.data(), back.size());
  ERR_clear_error();  // a failed check leaves its reasons, which are not another caller's
  return holds;
}

// Parses a container file; kNteBadKeyState for anything but the header with or without one
// whole RSA key pair.
uint32_t ParseContainer(const std::string& text, PkeyPtr* key) {
  const size_t headerLength = sizeof(kContainerHeader) - 1;
  if (text.compare(0, headerLength, kContainerHeader) != 0) return kNteBadKeyState;
  const std::string rest = text.substr(headerLength);
  if (rest.find_first_not_of(" \t\r\n") == std::string::npos) {
    key->reset();
    return kErrorSuccess;
  }
  if (rest.size() > INT_MAX) return kNteBadKeyState;
  BioPtr bio(BIO_new_mem_buf(rest.data(), static_cast<int>(rest.size())));
  if (!bio) return kNteNoMemory;
  PkeyPtr parsed(PEM_read_bio_PrivateKey_ex(bio.get(), nullptr, NoPassword, nullptr, Library().context, nullptr));
  if (!parsed || !EVP_PKEY_is_a(parsed.get(), "RSA")) return kNteBadKeyState;
  const int bits = EVP_PKEY_get_bits(parsed.get());
  if (bits < 512 || bits > 16384 || bits % 8 != 0) return kNteBadKeyState;
  if (!KeyPairHolds(parsed.get())) return kNteBadKeyState;
  *key = std::move(parsed);
  return kErrorSuccess;
}

std::string ContainerText(EVP_PKEY* key) {
  std::string text = kContainerHeader;
  if (key == nullptr) return text;
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) return {};
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  if (length <= 0) return {};
  text.append(data, static_cast<size_t>(length));
  OPENSSL_cleanse(data, static_cast<size_t>(length));
  return text;
}

// The secret for implicit rejection: a hash of the private key's encoding, so the key that a
// malformed blob yields is the same in every run.
std::vector<uint8_t> RejectionSecret(EVP_PKEY* key) {
  std::vector<uint8_t> secret(32, 0);
  unsigned char* der = nullptr;
  const int length = i2d_PrivateKey(key, &der);
  if (length > 0) {
    unsigned int outLength = 0;
    EVP_Digest(der, static_cast<size_t>(length), secret.data(), &outLength, Library().sha256, nullptr);
    OPENSSL_clear_free(der, static_cast<size_t>(length));
  } else {
    RAND_bytes_ex(Library().context, secret.data(), secret.size(), 0);
  }
  return secret;
}

// Constant-time helpers: all-ones when the condition holds, else zero.
inline uint32_t MaskIsZero(uint32_t x) { return static_cast<uint32_t>(0) - ((~x & (x - 1)) >> 31); }
inline uint32_t MaskEqual(uint32_t a, uint32_t b) { return MaskIsZero(a ^ b); }
inline uint32_t MaskLess(uint32_t a, uint32_t b) {  // a < b, both below 2^31
  return static_cast<uint32_t>(0) - ((a - b) >> 31);
}

const SystemErrorRow kCryptoRows[] = {
    {kErrorMoreData, "More data is available."},
    {0x80090001, "Bad UID."},
    {0x80090002, "Bad Hash."},
    {kNteBadKey, "Bad Key."},
    {kNteBadLen, "Bad Length."},
    {kNteBadData, "Bad Data."},
    {0x80090006, "Invalid Signature."},
    {0x80090007, "Bad Version of provider."},
    {kNteBadAlgId, "Invalid algorithm specified."},
    {kNteBadFlags, "Invalid flags specified."},
    {kNteBadType, "Invalid type specified."},
    {kNteBadKeyState, "Key not valid for use in specified state."},
    {kNteBadHashState, "Hash not valid for use in specified state."},
    {kNteNoKey, "Key does not exist."},
    {kNteNoMemory, "Insufficient memory available for the operation."},
    {kNteExists, "Object already exists."},
    {kNtePerm, "Access denied."},
    {0x80090011, "Object was not found."},
    {0x80090013, "Invalid provider specified."},
    {0x80090014, "Invalid provider type specified."},
    {0x80090015, "Provider's public key is invalid."},
    {kNteBadKeyset, "Keyset does not exist"},
    {0x80090017, "Provider type not defined."},
    {0x80090019, "The keyset is not defined."},
    {kNteBadKeysetParam, "The Keyset parameter is invalid."},
    {kNteFail, "An internal error occurred."},
    {0x80090021, "A base error occurred."},
};

}  // namespace

void RegisterCryptoErrorTexts() {
  static std::once_flag once;
  std::call_once(once, [] { RegisterSystemErrorTexts(kCryptoRows, sizeof(kCryptoRows) / sizeof(kCryptoRows[0])); });
}

// ---- keys -------------------------------------------------------------------------------

class CCryptKey::CImpl {
public:
  PkeyPtr exchange;             // the RSA pair (exchange key), else null
  std::vector<uint8_t> rc4Key;  // an RC4 key's bytes

  ~CImpl() { OPENSSL_cleanse(rc4Key.data(), rc4Key.size()); }
};

CCryptKey::CCryptKey(std::unique_ptr<CImpl> impl) : m_impl(std::move(impl)) {}
CCryptKey::~CCryptKey() = default;

bool CCryptKey::IsExchangeKey() const { return m_impl->exchange != nullptr; }
uint32_t CCryptKey::KeyBits() const { return static_cast<uint32_t>(m_impl->rc4Key.size() * 8); }

uint32_t CCryptKey::ExportPublicKey(uint8_t* blob, size_t* length) const {
  if (length == nullptr) return kNteFail;
  if (!m_impl->exchange) return kNteBadKey;
  EVP_PKEY* key = m_impl->exchange.get();
  const int bits = EVP_PKEY_get_bits(key);
  const size_t modulusBytes = static_cast<size_t>(bits) / 8;
  const size_t size = 8 + 12 + modulusBytes;
  if (blob == nullptr) {
    *length = size;
    return kErrorSuccess;
  }
  if (*length < size) {
    *length = size;
    return kErrorMoreData;
  }
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) != 1 ||
      EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) != 1 || BN_num_bytes(e) > 4) {
    BN_free(n);
    BN_free(e);
    return kNteBadKeyState;
  }
  std::vector<uint8_t> out;
  out.reserve(size);
  out.insert(out.end(), {kPublicKeyBlob, kCurBlobVersion, 0, 0});
  PutLe32(out, kCalgRsaKeyx);
  PutLe32(out, kRsaPubMagic);
  PutLe32(out, static_cast<uint32_t>(bits));
  PutLe32(out, static_cast<uint32_t>(BN_get_word(e)));
  std::vector<uint8_t> modulus(modulusBytes);
  const int ok = BN_bn2lebinpad(n, modulus.data(), static_cast<int>(modulusBytes));
  BN_free(n);
  BN_free(e);
  if (ok < 0) return kNteBadKeyState;
  out.insert(out.end(), modulus.begin(), modulus.end());
  std::memcpy(blob, out.data(), size);
  *length = size;
  return kErrorSuccess;
}

namespace {
uint32_t Rc4InPlace(const std::vector<uint8_t>& key, uint8_t* data, size_t length) {
  const CryptoLibrary& library = Library();
  if (!library.ready) return kNteFail;
  // One RC4 context per thread, made once and keyed afresh for every message (the key stream
  // always starts at its beginning), so a message costs no allocation.
  struct CThreadCipher {
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx{EVP_CIPHER_CTX_new()};
    bool hasCipher = false;
  };
  thread_local CThreadCipher t_cipher;
  EVP_CIPHER_CTX* ctx = t_cipher.ctx.get();
  if (ctx == nullptr) return kNteNoMemory;
  if (!t_cipher.hasCipher) {
    if (EVP_EncryptInit_ex2(ctx, library.rc4, nullptr, nullptr, nullptr) != 1) return kNteFail;
    t_cipher.hasCipher = true;
  }
  const int keyLength = static_cast<int>(key.size());
  if ((EVP_CIPHER_CTX_get_key_length(ctx) != keyLength && EVP_CIPHER_CTX_set_key_length(ctx, keyLength) != 1) ||
      EVP_EncryptInit_ex2(ctx, nullptr, key.data(), nullptr, nullptr) != 1) {
    t_cipher.hasCipher = false;  // set up from the start next time
    return kNteFail;
  }
  size_t done = 0;
  while (done < length) {
    const int chunk = static_cast<int>(std::min<size_t>(length - done, 1 << 30));
    int outLength = 0;
    if (EVP_EncryptUpdate(ctx, data + done, &outLength, data + done, chunk) != 1 || outLength != chunk) return kNteFail;
    done += static_cast<size_t>(chunk);
  }
  return kErrorSuccess;
}
}  // namespace

uint32_t CCryptKey::Encrypt(uint8_t* data, size_t* length, size_t capacity) const {
  if (length == nullptr || (data == nullptr && *length != 0)) return kNteFail;
  if (m_impl->exchange || m_impl->rc4Key.empty()) return kNteBadKey;
  if (*length > capacity) return kNteBadLen;
  return Rc4InPlace(m_impl->rc4Key, data, *length);
}

uint32_t CCryptKey::Decrypt(uint8_t* data, size_t* length) const {
  if (length == nullptr || (data == nullptr && *length != 0)) return kNteFail;
  if (m_impl->exchange || m_impl->rc4Key.empty()) return kNteBadKey;
  return Rc4InPlace(m_impl->rc4Key, data, *length);
}

// ---- hashes -----------------------------------------------------------------------------

class CCryptHash::CImpl {
public:
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx;
  bool finished = false;
  uint8_t value[kMd5Bytes] = {};

  ~CImpl() { OPENSSL_cleanse(value, sizeof(value)); }

  // Finishes the hash once and keeps its value.
  bool Finish() {
    if (finished) return true;
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), value, &length) != 1 || length != kMd5Bytes) return false;
    finished = true;
    return true;
  }
};

CCryptHash::CCryptHash(std::unique_ptr<CImpl> impl) : m_impl(std::move(impl)) {}
CCryptHash::~CCryptHash() = default;

uint32_t CCryptHash::HashData(const uint8_t* data, size_t length) {
  if (m_impl->finished) return kNteBadHashState;
  if (data == nullptr && length != 0) return kNteFail;
  if (length != 0 && EVP_DigestUpdate(m_impl->ctx.get(), data, length) != 1) return kNteFail;
  return kErrorSuccess;
}

uint32_t CCryptHash::GetHashValue(uint8_t* value, size_t* length) {
  if (length == nullptr) return kNteFail;
  if (value == nullptr) {
    *length = kMd5Bytes;
    return kErrorSuccess;
  }
  if (*length < kMd5Bytes) {
    *length = kMd5Bytes;
    return kErrorMoreData;
  }
  if (!m_impl->Finish()) return kNteFail;
  std::memcpy(value, m_impl->value, kMd5Bytes);
  *length = kMd5Bytes;
  return kErrorSuccess;
}

// ---- contexts ---------------------------------------------------------------------------

class CCryptContext::CImpl {
public:
  std::string path;  // the container file
  PkeyPtr exchange;  // the container's key pair, or null
  std::vector<uint8_t> rejectionSecret;
  // HMAC-SHA256 keyed with the rejection secret once; imports copy it or (see below) re-start it.
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> rejectionMac{nullptr, &EVP_MAC_CTX_free};

  // What one import at a time reuses instead of setting it up afresh: the raw-RSA decryption
  // of the exchange key and a keyed HMAC that only needs re-starting. An import that finds
  // them taken by another thread sets up its own.
  std::mutex scratchLock;
  PkeyCtxPtr scratchDecrypt;
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> scratchMac{nullptr, &EVP_MAC_CTX_free};

  ~CImpl() { OPENSSL_cleanse(rejectionSecret.data(), rejectionSecret.size()); }

  void SetExchange(PkeyPtr key) {
    std::lock_guard<std::mutex> guard(scratchLock);
    scratchDecrypt.reset();
    scratchMac.reset();
    exchange = std::move(key);
    rejectionSecret = exchange ? RejectionSecret(exchange.get()) : std::vector<uint8_t>();
    rejectionMac.reset();
    if (rejectionSecret.empty() || Library().hmac == nullptr) return;
    rejectionMac.reset(EVP_MAC_CTX_new(Library().hmac));
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
    if (rejectionMac && EVP_MAC_init(rejectionMac.get(), rejectionSecret.data(), rejectionSecret.size(), params) != 1)
      rejectionMac.reset();
    if (rejectionMac) scratchMac.reset(EVP_MAC_CTX_dup(rejectionMac.get()));
  }
};

CCryptContext::CCryptContext(std::unique_ptr<CImpl> impl) : m_impl(std::move(impl)) {}
CCryptContext::~CCryptContext() = default;

uint32_t CCryptContext::Acquire(const std::string& container, uint32_t flags, std::unique_ptr<CCryptContext>* context,
                                const std::string& folder) {
  RegisterCryptoErrorTexts();
  if (context == nullptr) return kNteFail;
  context->reset();
  if (flags != 0 && flags != kCryptNewKeyset && flags != kCryptDeleteKeyset) return kNteBadFlags;
  if (!ValidContainerName(container)) return kNteBadKeysetParam;
  if (!Library().ready) return kNteFail;
  const std::string store = folder.empty() ? GetKeyStoreFolder() : AbsoluteFolder(folder);
  const std::string path = store + "/" + container + ".key";

  if (flags == kCryptDeleteKeyset) {
    if (::unlink(path.c_str()) == 0) return kErrorSuccess;
    return errno == ENOENT || errno == ENOTDIR ? kNteBadKeyset : kNtePerm;
  }
  auto impl = std::make_unique<CImpl>();
  impl->path = path;
  if (flags == kCryptNewKeyset) {
    if (FileExists(path)) return kNteExists;
    if (!CreatePrivateFolder(store)) return kNtePerm;
    if (!ReplaceFileAtomically(path, kContainerHeader, 0600)) return kNtePerm;
    context->reset(new CCryptContext(std::move(impl)));
    return kErrorSuccess;
  }
  int error = 0;
  std::optional<std::string> text = ReadWholeFile(path, &error);
  // Only a missing file is "no container". A file that cannot be read (no rights, an I/O
  // error, no descriptors left) may hold a good private key: it is not reported as damaged,
  // which would have it deleted and replaced, but as an error the start does not handle.
  if (!text) {
    if (error == ENOENT || error == ENOTDIR) return kNteBadKeyset;
    return error == EACCES || error == EPERM ? kNtePerm : kNteFail;
  }
  PkeyPtr key;
  const uint32_t parsed = ParseContainer(*text, &key);
  OPENSSL_cleanse(text->data(), text->size());
  if (parsed != kErrorSuccess) return parsed;
  impl->SetExchange(std::move(key));
  context->reset(new CCryptContext(std::move(impl)));
  return kErrorSuccess;
}

uint32_t CCryptContext::GetUserKey(uint32_t keySpec, std::unique_ptr<CCryptKey>* key) {
  if (key == nullptr) return kNteFail;
  key->reset();
  if (keySpec != kAtKeyExchange) return kNteBadKey;
  if (!m_impl->exchange) return kNteNoKey;
  auto impl = std::make_unique<CCryptKey::CImpl>();
  EVP_PKEY_up_ref(m_impl->exchange.get());
  impl->exchange.reset(m_impl->exchange.get());
  key->reset(new CCryptKey(std::move(impl)));
  return kErrorSuccess;
}

uint32_t CCryptContext::GenKey(uint32_t keySpec, uint32_t flags, std::unique_ptr<CCryptKey>* key) {
  if (key == nullptr) return kNteFail;
  key->reset();
  if (keySpec != kAtKeyExchange) return kNteBadAlgId;
  if ((flags & 0xFFFF) != 0) return kNteBadFlags;
  const uint32_t bits = (flags >> 16) == 0 ? kDefaultRsaBits : (flags >> 16);
  if (bits < 512 || bits > 16384 || bits % 8 != 0) return kNteBadFlags;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(Library().context, "RSA", nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1) return kNteFail;
  unsigned int exponent = kRsaExponent;
  unsigned int bitCount = bits;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_RSA_BITS, &bitCount),
                         OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_RSA_E, &exponent), OSSL_PARAM_construct_end()};
  if (EVP_PKEY_CTX_set_params(ctx.get(), params) != 1) return kNteFail;
  EVP_PKEY* generated = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &generated) != 1) return kNteFail;
  PkeyPtr pair(generated);
  std::string text = ContainerText(pair.get());
  if (text.empty()) return kNteFail;
  const bool stored = ReplaceFileAtomically(m_impl->path, text, 0600);
  OPENSSL_cleanse(text.data(), text.size());
  if (!stored) return kNtePerm;
  m_impl->SetExchange(std::move(pair));
  auto impl = std::make_unique<CCryptKey::CImpl>();
  EVP_PKEY_up_ref(m_impl->exchange.get());
  impl->exchange.reset(m_impl->exchange.get());
  key->reset(new CCryptKey(std::move(impl)));
  return kErrorSuccess;
}

namespace {
// A raw-RSA (no padding, with blinding) decryption set up for the key pair.
PkeyCtxPtr NewRawDecryption(EVP_PKEY* pair) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(Library().context, pair, nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1)
    return nullptr;
  return ctx;
}

// HMAC-SHA256 of the bytes under the MAC's key; the MAC is re-started first, so it can be
// used again and again.
bool SyntheticKey(EVP_MAC_CTX* keyed, const uint8_t* data, size_t length, uint8_t (&out)[32]) {
  size_t outLength = 0;
  return keyed != nullptr && EVP_MAC_init(keyed, nullptr, 0, nullptr) == 1 &&
         EVP_MAC_update(keyed, data, length) == 1 && EVP_MAC_final(keyed, out, &outLength, sizeof out) == 1 &&
         outLength == sizeof out;
}

constexpr size_t kMaxModulusBytes = 16384 / 8;
}  // namespace

uint32_t CCryptContext::ImportKey(const uint8_t* blob, size_t length, std::unique_ptr<CCryptKey>* key) {
  if (key == nullptr) return kNteFail;
  key->reset();
  if (blob == nullptr || length < 12) return kNteBadData;
  if (blob[0] != kSimpleBlob) return kNteBadType;
  if (blob[1] != kCurBlobVersion) return 0x80090007;  // NTE_BAD_VER
  if (GetLe32(blob + 4) != kCalgRc4) return kNteBadAlgId;
  if (GetLe32(blob + 8) != kCalgRsaKeyx) return kNteBadAlgId;
  if (!m_impl->exchange) return kNteNoKey;
  EVP_PKEY* pair = m_impl->exchange.get();
  const size_t k = static_cast<size_t>(EVP_PKEY_get_size(pair));
  if (length - 12 != k || k > kMaxModulusBytes || k < kMaxRc4Bytes + 11) return kNteBadLen;

  // The encrypted key, most significant byte first for OpenSSL.
  uint8_t cipher[kMaxModulusBytes];
  for (size_t i = 0; i < k; ++i) cipher[i] = blob[12 + k - 1 - i];

  // The reusable decryption and MAC when no other import holds them, else fresh ones.
  std::unique_lock<std::mutex> scratch(m_impl->scratchLock, std::try_to_lock);
  PkeyCtxPtr ownDecrypt;
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ownMac{nullptr, &EVP_MAC_CTX_free};
  EVP_PKEY_CTX* decrypt = nullptr;
  EVP_MAC_CTX* mac = nullptr;
  if (scratch.owns_lock()) {
    if (!m_impl->scratchDecrypt) m_impl->scratchDecrypt = NewRawDecryption(pair);
    decrypt = m_impl->scratchDecrypt.get();
    mac = m_impl->scratchMac.get();
  } else {
    ownDecrypt = NewRawDecryption(pair);
    decrypt = ownDecrypt.get();
    if (m_impl->rejectionMac) ownMac.reset(EVP_MAC_CTX_dup(m_impl->rejectionMac.get()));
    mac = ownMac.get();
  }
  if (decrypt == nullptr) return kNteFail;

  // Raw RSA (with blinding), then the padding check without secret-dependent branches.
  uint8_t em[kMaxModulusBytes];
  size_t emLength = k;
  if (EVP_PKEY_decrypt(decrypt, em, &emLength, cipher, k) != 1 || emLength != k)
    return kNteBadData;  // the value is not below the modulus: public knowledge, no oracle

  // em = 00 02 PS(at least 8 non-zero bytes) 00 M
  uint32_t good = MaskIsZero(em[0]) & MaskEqual(em[1], 2);
  uint32_t lookingForZero = ~0u;
  uint32_t zeroIndex = 0;
  for (size_t i = 2; i < k; ++i) {
    const uint32_t isZero = MaskIsZero(em[i]);
    zeroIndex |= lookingForZero & isZero & static_cast<uint32_t>(i);
    lookingForZero &= ~isZero;
  }
  good &= ~lookingForZero;                                                  // a separator was found
  good &= ~MaskLess(zeroIndex, 10);                                         // after at least 8 padding bytes
  const uint32_t messageLength = static_cast<uint32_t>(k) - 1 - zeroIndex;  // garbage when !good
  good &= ~MaskLess(messageLength, kMinRc4Bytes) & MaskLess(messageLength, kMaxRc4Bytes + 1);

  // The key a bad blob stands for: HMAC-SHA256 of the blob under the container's secret.
  uint8_t synthetic[32] = {};
  const bool madeSynthetic = SyntheticKey(mac, blob, length, synthetic);
  scratch = {};
  if (!madeSynthetic) {
    OPENSSL_cleanse(em, k);
    return kNteFail;
  }

  const uint32_t outLength = (good & messageLength) | (~good & static_cast<uint32_t>(kMaxRc4Bytes));
  std::vector<uint8_t> chosen(kMaxRc4Bytes, 0);
  // A good message is at most kMaxRc4Bytes long and ends em, so its byte i sits at
  // em[k - messageLength + i] within em's last kMaxRc4Bytes bytes (positions past the end are
  // cut below). Every one of those positions is read for every byte, so the access pattern
  // does not depend on the length.
  const size_t tail = k - kMaxRc4Bytes;
  for (size_t i = 0; i < kMaxRc4Bytes; ++i) {
    uint32_t real = 0;
    const uint32_t want = static_cast<uint32_t>(k) - messageLength + static_cast<uint32_t>(i);
    for (size_t j = tail; j < k; ++j) real |= MaskEqual(static_cast<uint32_t>(j), want) & em[j];
    chosen[i] = static_cast<uint8_t>((good & real) | (~good & synthetic[i]));
  }
  OPENSSL_cleanse(em, k);
  OPENSSL_cleanse(synthetic, sizeof(synthetic));
  chosen.resize(outLength);

  auto impl = std::make_unique<CCryptKey::CImpl>();
  impl->rc4Key = std::move(chosen);
  key->reset(new CCryptKey(std::move(impl)));
  return kErrorSuccess;
}

uint32_t CCryptContext::CreateHash(uint32_t algId, std::unique_ptr<CCryptHash>* hash) {
  if (hash == nullptr) return kNteFail;
  hash->reset();
  if (algId != kCalgMd5) return kNteBadAlgId;
  auto impl = std::make_unique<CCryptHash::CImpl>();
  impl->ctx.reset(EVP_MD_CTX_new());
  if (!impl->ctx) return kNteNoMemory;
  if (EVP_DigestInit_ex2(impl->ctx.get(), Library().md5, nullptr) != 1) return kNteFail;
  hash->reset(new CCryptHash(std::move(impl)));
  return kErrorSuccess;
}

uint32_t CCryptContext::DeriveKey(uint32_t algId, CCryptHash& hash, uint32_t flags, std::unique_ptr<CCryptKey>* key) {
  if (key == nullptr) return kNteFail;
  key->reset();
  if (algId != kCalgRc4) return kNteBadAlgId;
  if ((flags & 0xFFFF) != 0) return kNteBadFlags;
  const uint32_t bits = (flags >> 16) == 0 ? 128 : (flags >> 16);
  if (bits < kMinRc4Bytes * 8 || bits > kMaxRc4Bytes * 8 || bits % 8 != 0) return kNteBadFlags;
  if (!hash.m_impl->Finish()) return kNteFail;
  auto impl = std::make_unique<CCryptKey::CImpl>();
  impl->rc4Key.assign(hash.m_impl->value, hash.m_impl->value + bits / 8);
  key->reset(new CCryptKey(std::move(impl)));
  return kErrorSuccess;
}

uint32_t CCryptContext::GenRandom(size_t count, uint8_t* buffer) {
  if (count == 0) return kErrorSuccess;
  if (buffer == nullptr) return kNteFail;
  return RAND_bytes_ex(Library().context, buffer, count, 0) == 1 ? kErrorSuccess : kNteFail;
}

}  // namespace platform
