// The lane side uses OpenSSL only for RSA encryption, MD5 and random bytes; RC4 and every blob
// layout are written out here, so a fault in the server's provider cannot hide behind a shared
// implementation.
#include "tools/lanecrypto/LaneCrypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <memory>

#include "core/TextHelpers.h"

namespace lanecrypto {

namespace {
// Puts four bytes together least significant first, whatever the byte order of the machine: 00 A4
// 00 00 reads as 0xA400. Nothing is checked here, so the caller must know that at + 4 does not
// pass the end; ParsePublicKeyBlob does after its 20-byte test.
uint32_t Le32(const Bytes& b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 | static_cast<uint32_t>(b[at + 2]) << 16 |
         static_cast<uint32_t>(b[at + 3]) << 24;
}
// The reverse of Le32, appending at the end: 0x6801 goes out as 01 68 00 00.
void PutLe32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Returns false so that a parser can give its reason and leave in one statement; error may be
// null.
bool Fail(std::string* error, const char* why) {
  if (error) *error = why;
  return false;
}
// The text between the first `open` and the first `close` after it.
bool Span(const std::string& text, char open, char close, std::string* inside) {
  const size_t start = text.find(open);
  if (start == std::string::npos) return false;
  // The search starts past the opening mark, so a closing mark earlier in the text is passed over.
  // Two adjacent marks give an empty span and true.
  const size_t end = text.find(close, start + 1);
  if (end == std::string::npos) return false;
  *inside = text.substr(start + 1, end - start - 1);
  return true;
}
}  // namespace

std::string ToHex(const Bytes& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    text.push_back(digits[b >> 4]);
    text.push_back(digits[b & 0x0F]);
  }
  return text;
}

// Decodes into a local buffer, so *bytes keeps its old value when a digit is bad. Empty text is
// valid and gives no bytes. "A4" becomes 10 * 16 + 4 = 164.
bool FromHex(const std::string& hex, Bytes* bytes) {
  if (hex.size() % 2 != 0) return false;
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  Bytes out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = value(hex[i]);
    const int low = value(hex[i + 1]);
    if (high < 0 || low < 0) return false;
    out.push_back(static_cast<uint8_t>(high * 16 + low));
  }
  *bytes = std::move(out);
  return true;
}

bool ParsePublicKeyBlob(const Bytes& blob, CLanePublicKey* key, std::string* error) {
  // Must come first: every fixed field read below lies in these 20 bytes.
  if (blob.size() < 20) return Fail(error, "public key blob too short");
  if (blob[0] != 0x06 || blob[1] != 0x02) return Fail(error, "not a PUBLICKEYBLOB");
  if (Le32(blob, 4) != 0xA400) return Fail(error, "not an RSA exchange key");
  if (Le32(blob, 8) != 0x31415352) return Fail(error, "no RSA1 magic");
  const uint32_t bits = Le32(blob, 12);
  // The modulus has to be a whole number of bytes for the size test that follows. A 1024-bit key
  // has 128 of them, so its blob is exactly 148 bytes.
  if (bits < 512 || bits > 16384 || bits % 8 != 0) return Fail(error, "bad key length");
  if (blob.size() != 20 + bits / 8) return Fail(error, "blob size does not match the key length");
  key->bits = bits;
  key->exponent = Le32(blob, 16);
  // Walks backwards from the last byte and stops before the 20 header bytes, which turns the
  // modulus round to the most-significant-first order BN_bin2bn needs in WrapSessionKey.
  key->modulus.assign(blob.rbegin(), blob.rend() - 20);
  // By now *key is already filled in, so a caller must not use it after a false return.
  if (key->exponent < 3 || key->exponent % 2 == 0) return Fail(error, "bad exponent");
  // The top bit of the first byte must be set, or the number would have fewer bits than the blob
  // declares.
  if ((key->modulus[0] & 0x80) == 0) return Fail(error, "modulus shorter than the key length");
  return true;
}

bool ParsePublicKeyText(const std::string& text, CLanePublicKey* key, std::string* error) {
  std::string hex = text;
  // Only a leading DC1 calls for the marks to be stripped; ParseGreeting has already done that and
  // passes bare hex, which is taken whole.
  if (!hex.empty() && hex.front() == DC1) {
    if (!Span(text, DC1, DC2, &hex)) return Fail(error, "key text without DC2");
  }
  Bytes blob;
  if (!FromHex(hex, &blob)) return Fail(error, "key text is not hex");
  return ParsePublicKeyBlob(blob, key, error);
}

bool ParseGreeting(const std::string& text, CGreeting* greeting, std::string* error) {
  std::string keyHex, challengeHex;
  if (!Span(text, DC1, DC2, &keyHex)) return Fail(error, "greeting without a key");
  if (!Span(text, RS, US, &challengeHex)) return Fail(error, "greeting without a challenge");
  if (!ParsePublicKeyText(keyHex, &greeting->key, error)) return false;
  // Sixteen bytes means 32 hex digits between RS and US. The key has been stored by this point
  // even if the challenge fails.
  if (!FromHex(challengeHex, &greeting->challenge) || greeting->challenge.size() != 16)
    return Fail(error, "challenge is not 16 bytes of hex");
  return true;
}

Bytes Rc4(const Bytes& key, const Bytes& data) {
  // An empty key would make the modulo below divide by zero. Callers see an empty result instead,
  // even for data that is not empty.
  if (key.empty()) return {};
  uint8_t s[256];
  for (int i = 0; i < 256; ++i) s[i] = static_cast<uint8_t>(i);
  // Key schedule: the key is repeated over all 256 steps to shuffle the table. If its first byte
  // is 5, step 0 swaps s[0] and s[5].
  for (int i = 0, j = 0; i < 256; ++i) {
    j = (j + s[i] + key[static_cast<size_t>(i) % key.size()]) & 0xFF;
    std::swap(s[i], s[j]);
  }
  Bytes out(data.size());
  // Each data byte is XORed with the next key stream byte, so the same call both encrypts and
  // decrypts. The index is raised before use, which makes s[1] the first entry visited.
  for (size_t n = 0, i = 0, j = 0; n < data.size(); ++n) {
    i = (i + 1) & 0xFF;
    j = (j + s[i]) & 0xFF;
    std::swap(s[i], s[j]);
    out[n] = data[n] ^ s[(s[i] + s[j]) & 0xFF];
  }
  return out;
}

Bytes MakeSessionKey() {
  Bytes key(16);
  // When no random bytes can be had the key comes back empty, and WrapSessionKey refuses an empty
  // key.
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return {};
  return key;
}

bool WrapSessionKey(const CLanePublicKey& server, const Bytes& sessionKey, Bytes* blob) {
  if (server.modulus.empty() || sessionKey.empty()) return false;
  // Each OpenSSL object is held by a unique_ptr with its own free function, so the early returns
  // below release whatever was made so far.
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> n(
      BN_bin2bn(server.modulus.data(), static_cast<int>(server.modulus.size()), nullptr), BN_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> e(BN_new(), BN_free);
  if (!build || !n || !e || BN_set_word(e.get(), server.exponent) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1)
    return false;
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(build.get()), OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> make(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr),
                                                                   EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  if (!params || !make || EVP_PKEY_fromdata_init(make.get()) != 1 ||
      EVP_PKEY_fromdata(make.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return false;
  // EVP_PKEY_fromdata hands over a new key through the raw pointer; it is owned from here on.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(raw, EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr),
                                                                  EVP_PKEY_CTX_free);
  // Encryption takes two calls: with a null output the first only reports the largest size needed,
  // and the second writes the data and sets the real length.
  size_t length = 0;
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &length, sessionKey.data(), sessionKey.size()) != 1)
    return false;
  Bytes wrapped(length);
  if (EVP_PKEY_encrypt(ctx.get(), wrapped.data(), &length, sessionKey.data(), sessionKey.size()) != 1) return false;
  wrapped.resize(length);
  Bytes out = {0x01, 0x02, 0x00, 0x00};
  PutLe32(out, 0x6801);  // CALG_RC4
  PutLe32(out, 0xA400);  // CALG_RSA_KEYX
  // OpenSSL gives the result most significant byte first and the blob wants the opposite, hence
  // the reverse iterators. For a 1024-bit key the blob is 12 + 128 = 140 bytes.
  out.insert(out.end(), wrapped.rbegin(), wrapped.rend());
  *blob = std::move(out);
  return true;
}

std::string EncryptPayload(const Bytes& sessionKey, const std::string& plainText) {
  return ToHex(Rc4(sessionKey, Bytes(plainText.begin(), plainText.end())));
}

bool DecryptReply(const Bytes& sessionKey, const std::string& hex, std::string* plainText) {
  Bytes data;
  // Bad hex leaves *plainText untouched. True means only that the hex could be read: RC4 gives
  // output of the same length under a wrong key too.
  if (!FromHex(hex, &data)) return false;
  const Bytes plain = Rc4(sessionKey, data);
  plainText->assign(plain.begin(), plain.end());
  return true;
}

Bytes DeriveChallengeKey(const std::string& passPhrase, unsigned evenAdd, unsigned oddAdd) {
  Bytes bytes;
  for (size_t i = 0; i < passPhrase.size(); ++i) {
    // The sum is cut to eight bits. With evenAdd 3 an 'A' (65) at position 0 becomes 68, while 255
    // raised by 1 wraps to 0 and is stored as 1.
    const auto c = static_cast<uint8_t>(static_cast<uint8_t>(passPhrase[i]) + (i % 2 == 0 ? evenAdd : oddAdd));
    bytes.push_back(c == 0 ? 1 : c);
  }
  Bytes digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  // The buffer has room for the largest digest and is cut to the 16 bytes MD5 reports. On failure
  // the key is empty, and AnswerChallenge then returns "".
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_md5(), nullptr) != 1) return {};
  digest.resize(length);
  return digest;
}

std::string AnswerChallenge(const Bytes& challengeKey, const Bytes& challenge) {
  return ToHex(Rc4(challengeKey, challenge));
}

std::string BuildLoginText(const std::string& answerHex, const std::string& nonceHex, const std::string& password) {
  // Starting from a string makes each + append a character; US + DC1 by themselves would be added
  // as numbers. Without a password, ETX directly follows DC2.
  return std::string(1, RS) + answerHex + US + DC1 + nonceHex + DC2 + password + ETX;
}

std::string BuildRequestEnvelope(const std::string& header, const Bytes& sessionKeyBlob,
                                 const std::string& payloadHex) {
  // The header travels in clear in front of the encrypted part. Both hex fields consist of digits
  // and letters only, so they cannot contain one of the control characters that delimit them.
  return header + FS + '2' + STX + DC1 + ToHex(sessionKeyBlob) + DC2 + payloadHex + ETX;
}

}  // namespace lanecrypto
