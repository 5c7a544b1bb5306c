/*
 * Derives the key once, in the constructor, and answers every challenge from the stored bytes, so
 * the pass phrase itself is not kept. The working copy and the key are wiped after use.
 */
#include "tools/portalsim/PortalChallengeKey.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "tools/lanecrypto/LaneCrypto.h"

namespace portalsim {

CPortalChallengeKey::CPortalChallengeKey(const std::string& passPhrase, unsigned evenAdd, unsigned oddAdd) {
  Bytes raised(passPhrase.begin(), passPhrase.end());
  for (size_t position = 0; position < raised.size(); ++position) {
    // The cast keeps the low eight bits: with evenAdd 3, 'A' (65) becomes 68, while 253 wraps to 0
    // and is then stored as 1.
    raised[position] = static_cast<uint8_t>(raised[position] + (position % 2 == 1 ? oddAdd : evenAdd));
    if (raised[position] == 0) raised[position] = 1;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  if (EVP_Digest(raised.data(), raised.size(), digest, &digestLength, EVP_md5(), nullptr) == 1)
    m_key.assign(digest, digest + digestLength);
  OPENSSL_cleanse(raised.data(), raised.size());
}

CPortalChallengeKey::~CPortalChallengeKey() {
  if (!m_key.empty()) OPENSSL_cleanse(m_key.data(), m_key.size());
}

std::string CPortalChallengeKey::Answer(const Bytes& challenge) const {
  return HexOf(lanecrypto::Rc4(m_key, challenge));
}

std::string HexOf(const Bytes& bytes) { return lanecrypto::ToHex(bytes); }

bool BytesOfHex(const std::string& hex, Bytes* bytes) {
  // Refuses lower-case digits; the length is left to FromHex.
  for (char c : hex)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  return lanecrypto::FromHex(hex, bytes);
}

}  // namespace portalsim
