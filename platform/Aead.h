// Authenticated encryption for data at rest: AES-256-GCM with a random 96-bit nonce per
// message. A sealed message is nonce (12 bytes) || ciphertext || tag (16 bytes); opening it
// fails when the key is wrong or any byte of the message or of its associated data changed.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

inline constexpr size_t kAeadKeyBytes = 32;
inline constexpr size_t kAeadNonceBytes = 12;
inline constexpr size_t kAeadTagBytes = 16;
inline constexpr size_t kAeadOverheadBytes = kAeadNonceBytes + kAeadTagBytes;

// Replaces `out` with `count` bytes from the system's strong random generator; false (and
// `out` empty) when the generator fails.
bool AeadRandomBytes(std::string& out, size_t count);

// Encrypts and authenticates `plaintext`, also binding `aad` (authenticated, not stored).
// False when the key is not kAeadKeyBytes long or the library fails.
bool AeadSeal(const std::string& key, const std::string& plaintext, const std::string& aad, std::string& sealed);

// Checks and decrypts a sealed message. False, with `plaintext` empty, when the message is
// too short, was altered, or was sealed under another key or other associated data.
bool AeadOpen(const std::string& key, const std::string& sealed, const std::string& aad, std::string& plaintext);

// Overwrites a secret's bytes in a way the compiler keeps, then empties it.
void AeadWipe(std::string& secret);

}  // namespace platform
