// What a POS lane does with the server's crypto, written from the documented wire layouts
// rather than from the server's code, so that tests of one against the other show the two
// really interoperate: it reads the server's public key from the greeting, makes a 128-bit
// RC4 session key and wraps it as a CryptoAPI SIMPLEBLOB, encrypts requests and decrypts
// replies, and answers the login challenge under the key derived from the shared pass phrase.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lanecrypto {

using Bytes = std::vector<uint8_t>;

// The server's RSA exchange key as its PUBLICKEYBLOB describes it.
struct CLanePublicKey {
  Bytes modulus;  // most significant byte first
  uint32_t exponent = 0;
  uint32_t bits = 0;
};

// Upper-case hex, two digits a byte; FromHex takes either case and fails on anything else or
// an odd length.
std::string ToHex(const Bytes& bytes);
bool FromHex(const std::string& hex, Bytes* bytes);

// A PUBLICKEYBLOB: 06 02 00 00, CALG_RSA_KEYX (00 A4 00 00), "RSA1", bit length, exponent,
// modulus least significant byte first. False (with a reason) for any other layout.
bool ParsePublicKeyBlob(const Bytes& blob, CLanePublicKey* key, std::string* error);
// The greeting's key text: DC1, the blob in hex, DC2 (the DC1/DC2 may be left off).
bool ParsePublicKeyText(const std::string& text, CLanePublicKey* key, std::string* error);

// The greeting the server sends on connect: somewhere in it DC1 key DC2 and RS challenge US.
struct CGreeting {
  CLanePublicKey key;
  Bytes challenge;
};
bool ParseGreeting(const std::string& text, CGreeting* greeting, std::string* error);

// RC4 of data under key (both directions), from the start of the key stream.
Bytes Rc4(const Bytes& key, const Bytes& data);

// 16 random bytes: a fresh 128-bit session key.
Bytes MakeSessionKey();
// A SIMPLEBLOB carrying the RC4 key: 01 02 00 00, CALG_RC4 (01 68 00 00), CALG_RSA_KEYX
// (00 A4 00 00), then the PKCS#1 v1.5 encryption of the key under the server's public key,
// least significant byte first. False when the key cannot be encrypted.
bool WrapSessionKey(const CLanePublicKey& server, const Bytes& sessionKey, Bytes* blob);

// A request payload as the envelope carries it: RC4 under the session key, in hex.
std::string EncryptPayload(const Bytes& sessionKey, const std::string& plainText);
// An encrypted reply's hex back to its text; false for bad hex.
bool DecryptReply(const Bytes& sessionKey, const std::string& hex, std::string* plainText);

// The challenge key shared with the server: each pass-phrase character raised by evenAdd or
// oddAdd by its position (from 0), a character that becomes 0 taken as 1, then MD5; the 16
// digest bytes are the RC4 key.
Bytes DeriveChallengeKey(const std::string& passPhrase, unsigned evenAdd, unsigned oddAdd);
// The answer to a challenge: the challenge bytes encrypted under the challenge key, in hex.
std::string AnswerChallenge(const Bytes& challengeKey, const Bytes& challenge);

// The login text: RS answer US, DC1 nonce DC2, the client/server password, ETX.
std::string BuildLoginText(const std::string& answerHex, const std::string& nonceHex, const std::string& password);
// An encrypted request envelope: header FS '2' STX DC1 blob-hex DC2 payload-hex ETX.
std::string BuildRequestEnvelope(const std::string& header, const Bytes& sessionKeyBlob, const std::string& payloadHex);

}  // namespace lanecrypto
