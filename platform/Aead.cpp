/*
 * Encrypts and authenticates byte strings with AES-256-GCM through OpenSSL. A sealed text is
 * nonce, ciphertext and tag in a row; AeadSeal builds it and AeadOpen cuts it apart again, which
 * works only with the same key and additional data. Both clear their output first and fill it
 * after the last step has succeeded, so a false return leaves it empty.
 */
#include "platform/Aead.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>

namespace platform {

namespace {

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* Bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// OpenSSL takes these lengths as int, so a longer input is refused rather than narrowed.
bool FitsInt(size_t n) { return n <= static_cast<size_t>(INT_MAX); }

}  // namespace

bool AeadRandomBytes(std::string& out, size_t count) {
  out.assign(count, '\0');
  if (count == 0) return true;
  if (!FitsInt(count) || RAND_bytes(Bytes(out), static_cast<int>(count)) != 1) {
    out.clear();
    return false;
  }
  return true;
}

bool AeadSeal(const std::string& key, const std::string& plaintext, const std::string& aad, std::string& sealed) {
  // The output must be a different string from the inputs, which this would otherwise empty before
  // they are read.
  sealed.clear();
  if (key.size() != kAeadKeyBytes || !FitsInt(plaintext.size()) || !FitsInt(aad.size())) return false;
  std::string nonce;
  // GCM breaks down when a nonce repeats under one key, so each call draws a new one and gives up
  // if that fails.
  if (!AeadRandomBytes(nonce, kAeadNonceBytes)) return false;
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return false;
  std::string out(kAeadNonceBytes + plaintext.size() + kAeadTagBytes, '\0');
  out.replace(0, kAeadNonceBytes, nonce);
  int len = 0;
  unsigned char* cipher = Bytes(out) + kAeadNonceBytes;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, Bytes(key), Bytes(nonce)) != 1) return false;
  // A null output marks the bytes as additional data: covered by the tag, but not encrypted or
  // stored. They must go in before the plaintext.
  if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, Bytes(aad), static_cast<int>(aad.size())) != 1)
    return false;
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx.get(), cipher, &len, Bytes(plaintext), static_cast<int>(plaintext.size())) != 1)
    return false;
  // GCM adds no padding, so the ciphertext is as long as the plaintext and the tag starts right
  // behind it.
  if (EVP_EncryptFinal_ex(ctx.get(), cipher + plaintext.size(), &len) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAeadTagBytes),
                          cipher + plaintext.size()) != 1)
    return false;
  sealed = std::move(out);
  return true;
}

bool AeadOpen(const std::string& key, const std::string& sealed, const std::string& aad, std::string& plaintext) {
  plaintext.clear();
  // The minimum size must hold before the subtraction below, which would wrap around for a shorter
  // text.
  if (key.size() != kAeadKeyBytes || sealed.size() < kAeadOverheadBytes || !FitsInt(sealed.size()) ||
      !FitsInt(aad.size()))
    return false;
  const size_t cipherSize = sealed.size() - kAeadOverheadBytes;
  const unsigned char* nonce = Bytes(sealed);
  const unsigned char* cipher = nonce + kAeadNonceBytes;
  std::string tag = sealed.substr(kAeadNonceBytes + cipherSize);
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return false;
  std::string out(cipherSize, '\0');
  int len = 0;
  bool ok =
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, Bytes(key), nonce) == 1 &&
      (aad.empty() || EVP_DecryptUpdate(ctx.get(), nullptr, &len, Bytes(aad), static_cast<int>(aad.size())) == 1) &&
      (cipherSize == 0 || EVP_DecryptUpdate(ctx.get(), Bytes(out), &len, cipher, static_cast<int>(cipherSize)) == 1) &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kAeadTagBytes), Bytes(tag)) == 1;
  unsigned char end[16];
  // The tag is compared here; until this returns 1 the decrypted bytes are unverified and must not
  // reach the caller.
  ok = ok && EVP_DecryptFinal_ex(ctx.get(), end, &len) == 1;
  if (!ok) {
    AeadWipe(out);
    return false;
  }
  plaintext = std::move(out);
  return true;
}

void AeadWipe(std::string& secret) {
  // A plain memset before a clear could be optimized away, and clear alone would leave the bytes
  // in the buffer.
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

}  // namespace platform
