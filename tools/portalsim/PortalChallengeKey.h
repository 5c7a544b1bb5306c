// The portal's half of the challenge key it shares with the server: the pass phrase with each
// character raised by one constant at even positions (from 0) and another at odd ones, modulo
// 256, a character that comes out as 0 taken as 1; the MD5 digest of those bytes is the 128-bit
// RC4 key. A challenge is answered by encrypting its bytes under that key from the start of the
// key stream, every time afresh, and writing the result as upper-case hex.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace portalsim {

using Bytes = std::vector<uint8_t>;

class CPortalChallengeKey {
public:
  CPortalChallengeKey(const std::string& passPhrase, unsigned evenAdd, unsigned oddAdd);
  ~CPortalChallengeKey();
  CPortalChallengeKey(const CPortalChallengeKey&) = default;
  CPortalChallengeKey& operator=(const CPortalChallengeKey&) = default;

  // The 16 key bytes.
  const Bytes& Key() const { return m_key; }
  // The answer to a challenge given as bytes: upper-case hex of their encryption.
  std::string Answer(const Bytes& challenge) const;

private:
  Bytes m_key;
};

// Two upper-case hex digits per byte.
std::string HexOf(const Bytes& bytes);
// Upper-case hex pairs to bytes; false for an odd length or any other character.
bool BytesOfHex(const std::string& hex, Bytes* bytes);

}  // namespace portalsim
