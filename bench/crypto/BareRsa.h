// The bare RSA-1024 private decryption of a wrapped 16-byte key, straight from the library: the
// unit the benchmarks give a server's CPU cost in.
#pragma once

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

namespace bench {

class CBareRsa {
public:
  CBareRsa() {
    m_key = EVP_RSA_gen(1024);
    const unsigned char secret[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    EVP_PKEY_CTX* encrypt = EVP_PKEY_CTX_new(m_key, nullptr);
    EVP_PKEY_encrypt_init(encrypt);
    EVP_PKEY_CTX_set_rsa_padding(encrypt, RSA_PKCS1_PADDING);
    EVP_PKEY_encrypt(encrypt, m_wrapped, &m_wrappedLength, secret, sizeof secret);
    EVP_PKEY_CTX_free(encrypt);
  }
  ~CBareRsa() { EVP_PKEY_free(m_key); }
  CBareRsa(const CBareRsa&) = delete;
  CBareRsa& operator=(const CBareRsa&) = delete;

  bool Decrypt() const {
    EVP_PKEY_CTX* decrypt = EVP_PKEY_CTX_new(m_key, nullptr);
    EVP_PKEY_decrypt_init(decrypt);
    EVP_PKEY_CTX_set_rsa_padding(decrypt, RSA_PKCS1_PADDING);
    unsigned char plain[128];
    size_t plainLength = sizeof plain;
    const bool done = EVP_PKEY_decrypt(decrypt, plain, &plainLength, m_wrapped, m_wrappedLength) == 1;
    EVP_PKEY_CTX_free(decrypt);
    benchmark::DoNotOptimize(plain);
    return done;
  }

private:
  EVP_PKEY* m_key = nullptr;
  unsigned char m_wrapped[128] = {};
  size_t m_wrappedLength = sizeof m_wrapped;
};

}  // namespace bench
