// A fixed RSA-1024 exchange key for crypto tests, with values made outside this code base
// (openssl genpkey / rsa -modulus / pkeyutl -encrypt): its modulus and PKCS#1 v1.5
// encryptions of known RC4 keys, most significant byte first as OpenSSL prints them. Blobs
// are assembled here by hand from the documented CryptoAPI layouts.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Files.h"

namespace cryptotest {

inline const char kTestKeyPem[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIICdgIBADANBgkqhkiG9w0BAQEFAASCAmAwggJcAgEAAoGBAOc6MUm4+M2FFkHn\n"
    "qkt+mnhVpO4axjLuIo/1ShzgCkOyTm/gvN9x8KJAVOAmywoYva2tlQrYxTKqYswO\n"
    "4JP9ySzHLGFbxfTJUXWK9fDIDDawz1ewvFpAkqSZRBk+d9QnjdB7Dl4nePgy4V4y\n"
    "tFBmn4QuPOd44wYc4zcT4zt7n1NrAgMBAAECgYBw/Y3CQcJK48L5l5Qu6gHf1bIP\n"
    "rEO39YgsIqgBrjU12Xbc0sxYwBvfnWIcWriTCX3+1bjkIQNT+9DleEuj5bsc2Z/d\n"
    "J24XvUo+O8EiBbGfgn9N4sIiIFMMH3gVN+j4iNzEPjDvA9utsSVQgKEiWm76keNf\n"
    "Oj03uHplDt6JnsSaAQJBAPqwCjXuU6m9No/XaudrlBQ0d/TtH0R+St6hX2emj8E6\n"
    "7dd23kBVyO42ifPGEjl/DhJZpE+nAcKYOfP8LEm/IQECQQDsIJT2D8i+zoxcSdOw\n"
    "ptxXd+4hQAXxRUK+LNxK0kE+Vit+lEzrncvkKqj31D9QmbXqiOZnlxUJwUKUiu1r\n"
    "NIhrAkEA+kFi8BPLUVeicFYMUpoCaWk3lzpgTHAHLdjK9R5BxBSf+sifdnos7CFl\n"
    "9gV1jBBaa9cxQJLoHur4b6j+TWCQAQJAb8Vkfa0vCxLeYfkYWXBCsKy2bcrOhUyR\n"
    "sU+u30PzWjyTzhEI8Cb7kn+XB+jSJ6b684/l8HcVoE5447N3et2dDQJAZQy+/vru\n"
    "d7W5KG0EIIhv873aFOPztXk7asEOF8O2p3B5f9AKQLIMG55/FnVl7ZydMcqkJ/iK\n"
    "Bz+QNbZVzLvwKA==\n"
    "-----END PRIVATE KEY-----\n";

inline const char kTestModulusHex[] =
    "E73A3149B8F8CD851641E7AA4B7E9A7855A4EE1AC632EE228FF54A1CE00A43B24E6FE0BCDF71F0A24054E026CB0A18BD"
    "ADAD950AD8C532AA62CC0EE093FDC92CC72C615BC5F4C951758AF5F0C80C36B0CF57B0BC5A4092A49944193E77D4278D"
    "D07B0E5E2778F832E15E32B450669F842E3CE778E3061CE33713E33B7B9F536B";

// RC4 key 01 02 03 04 05 (40 bits, RFC 6229).
inline const char kWrapped40Hex[] =
    "e332e0cdd1c996df8befc26f3379d8aa4e0b0490caa7edc09f2259f15aed62d2bc54f5c3bbb248ef3bc5702732f2f98e"
    "5a8a03b840184a84cdab8e1e15ff5b6df47392750cd9b98051240d0666224d99057b3c4df15602f36ac0209ab3dee799"
    "1992d8b515e1fb8c4d1f7b9a201fdc1da190824648419775ae674695666d0b69";
// RC4 key 01 02 ... 10 (128 bits, RFC 6229).
inline const char kWrapped128Hex[] =
    "bdb91f8d8143c9558e6a9d59d058f308454191e69e54b9731c8a8d4bf1a7cdd75218ddfd903ba08f30cb6fa5bc74ac5b"
    "be555a19405be2e5308b3259925d8c1e444ff941946e21e9258cd663f70b41e2a8938508bf677cea11f63185320d4819"
    "0f622f709139bcbdd6e38f748374f3d67af9938fc7cc7001a2ce1093d643a847";
// RC4 key = MD5("abc") = 90 01 50 98 3c d2 4f b0 d6 96 3f 7d 28 e1 7f 72.
inline const char kWrappedMd5AbcHex[] =
    "519d79345c264073792e04a4777fd157845db47815bbd77c31489cad613763d28b73b0408110d65e09ef5c3e5818a6c1"
    "08b20ad71cc8a501204c2b0d2e77ad8329f0630ff6541fd02ff61425b6205e8ee7c6f9218c6f1f6773cbc2be08af18b8"
    "b6cc812c81b08878e7a110eb79f7c571975d552f48be7c46d8e3cc0c307a9cd1";
// A 20-byte key 01 .. 14: valid padding, but longer than RC4's 128 bits.
inline const char kWrapped160Hex[] =
    "7bc3babeb395fbb866aefab878fab1441473e7d52d16590e2c4f32c50aa55309f07f4983c4e3749eb75196c4f957d6a6"
    "e4714411dd2a67f90bc87a226fda30e6547dd7580342a82d57732417c3622a647edf807b831329ad2f0241fc8ae0af42"
    "6c1b7980b6c0b98cb9c444c8cbb5fdb38c9ecd0175c47404941e37e58cf26601";
// Raw RSA of 00 01 FF .. FF: not an encryption padding at all.
inline const char kWrappedBadPaddingHex[] =
    "9a5aad31b79e363e3f9e0a9d4b1b7f29b2376b0aa6f64f091f165245d6c21e6e2d60a30573faa21a78b374da55a7ec5a"
    "9a4e33f2f3066cf618bea5d932db4adf2a15c5e614bae17592367815d0a31548225b56742117b0d0a70d08e5a84ace65"
    "92d60cac03c0409f5cf08fce2ea026f24af87718363e657bdcc50260d8eead07";

inline std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

inline std::string ToHexUpper(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  for (uint8_t b : bytes) {
    text.push_back(digits[b >> 4]);
    text.push_back(digits[b & 15]);
  }
  return text;
}

inline void PutLe32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// SIMPLEBLOB: 01 02 00 00, ALG_ID of the key, ALG_ID CALG_RSA_KEYX, the encrypted key with its
// byte order reversed (CryptoAPI stores it least significant byte first).
inline std::vector<uint8_t> SimpleBlob(const std::string& wrappedBigEndianHex, uint32_t keyAlg = 0x6801,
                                       uint32_t wrapAlg = 0xA400) {
  std::vector<uint8_t> blob = {0x01, 0x02, 0x00, 0x00};
  PutLe32(blob, keyAlg);
  PutLe32(blob, wrapAlg);
  std::vector<uint8_t> wrapped = FromHex(wrappedBigEndianHex);
  blob.insert(blob.end(), wrapped.rbegin(), wrapped.rend());
  return blob;
}

// PUBLICKEYBLOB of the fixed key: 06 02 00 00 00 A4 00 00, "RSA1", 1024, 65537, modulus LE.
inline std::vector<uint8_t> TestPublicKeyBlob() {
  std::vector<uint8_t> blob = {0x06, 0x02, 0x00, 0x00, 0x00, 0xA4, 0x00, 0x00, 'R', 'S', 'A', '1'};
  PutLe32(blob, 1024);
  PutLe32(blob, 65537);
  std::vector<uint8_t> modulus = FromHex(kTestModulusHex);
  blob.insert(blob.end(), modulus.rbegin(), modulus.rend());
  return blob;
}

// Puts the fixed key into a container file the way the provider stores one.
inline bool WriteTestContainer(const std::string& folder, const std::string& name) {
  return platform::ReplaceFileAtomically(folder + "/" + name + ".key",
                                         std::string("TESSGATE KEY CONTAINER 1\n") + kTestKeyPem, 0600);
}

// The test key with one value of its private half changed: the container still reads as an
// RSA key pair, but its halves no longer belong together ("" when it cannot be made). `changed`
// names the value (OSSL_PKEY_PARAM_RSA_*); one of its bits is flipped.
inline std::string MismatchedContainer(const char* changed) {
  BIO* in = BIO_new_mem_buf(kTestKeyPem, -1);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  std::vector<BIGNUM*> values;
  for (const char* name : {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_E, OSSL_PKEY_PARAM_RSA_D,
                           OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
                           OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1}) {
    BIGNUM* value = nullptr;
    EVP_PKEY_get_bn_param(key, name, &value);
    if (std::string(name) == changed) {
      if (BN_is_bit_set(value, 9))
        BN_clear_bit(value, 9);
      else
        BN_set_bit(value, 9);
    }
    OSSL_PARAM_BLD_push_BN(build, name, value);
    values.push_back(value);
  }
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* damaged = nullptr;
  if (EVP_PKEY_fromdata_init(ctx) == 1) EVP_PKEY_fromdata(ctx, &damaged, EVP_PKEY_KEYPAIR, params);
  BIO* out = BIO_new(BIO_s_mem());
  std::string text;
  char* data = nullptr;
  if (damaged != nullptr && PEM_write_bio_PrivateKey(out, damaged, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
    const long length = BIO_get_mem_data(out, &data);
    text = "TESSGATE KEY CONTAINER 1\n" + std::string(data, static_cast<size_t>(length));
  }
  BIO_free(out);
  EVP_PKEY_free(damaged);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  for (BIGNUM* value : values) BN_free(value);
  EVP_PKEY_free(key);
  return text;
}

}  // namespace cryptotest
