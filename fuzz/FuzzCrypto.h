// The crypto service of the fuzz targets: started on the fixed RSA-1024 test key, so an envelope
// built under it (or a seed file made once with it) always decrypts, and the reply of a record
// carrying its session key goes through the encrypted path. The session key is the fixed
// 128-bit RC4 key 01..10 wrapped under that key.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/CryptoService.h"
#include "core/HexConverter.h"
#include "core/TextHelpers.h"
#include "platform/Files.h"
#include "platform/Settings.h"
#include "tests/platform/CryptoTestKey.h"

// Starts g_CryptoService with its key container in "keys" under the working folder.
inline bool StartFuzzCrypto() {
  const std::string keys = platform::GetWorkFolder() + "/keys";
  if (!platform::CreateFolder(keys) || !cryptotest::WriteTestContainer(keys, CCryptoService::kContainerName))
    return false;
  platform::CSettings& settings = platform::GetSettings();
  settings.Set("crypto", "key_store_dir", keys);
  settings.Set("crypto", "lane_passphrase", "fuzz lane phrase");
  settings.Set("crypto", "portal_passphrase", "fuzz portal phrase");
  settings.Set("crypto", "passphrase_even_add", "1");
  settings.Set("crypto", "passphrase_odd_add", "2");
  return g_CryptoService.StartCrypto();
}

inline const std::vector<uint8_t>& FuzzSessionBlob() {
  static const std::vector<uint8_t> blob = cryptotest::SimpleBlob(cryptotest::kWrapped128Hex);
  return blob;
}

// The blob as a record holds it (hex between DC1 and DC2 of the envelope).
inline std::string FuzzSessionBlobHex() {
  return CHexConverter().BytesToHex(static_cast<uint32_t>(FuzzSessionBlob().size()), FuzzSessionBlob().data());
}

// A lane's encrypted request envelope without its ETX: header FS "2" STX DC1 blob DC2 payload,
// the payload being the plain text encrypted under the fixed session key, in hex.
inline std::string EncryptedEnvelope(const std::string& header, const std::string& plainText) {
  std::string payload;
  const std::vector<uint8_t>& blob = FuzzSessionBlob();
  if (!plainText.empty() &&
      !g_CryptoService.EncryptWithSessionKey(blob.data(), static_cast<uint32_t>(blob.size()), payload, plainText))
    payload.clear();
  return header + FS + '2' + STX + DC1 + FuzzSessionBlobHex() + DC2 + payload;
}
