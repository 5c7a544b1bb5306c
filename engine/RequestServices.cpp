/*
 * Adapts std::string callers to the raw pointers and lengths that the hex converter and
 * g_CryptoService take, and copies merchant parameters out of g_ParamStore.
 */
#include "engine/RequestServices.h"

#include <cstdint>

#include "core/CryptoService.h"
#include "core/HexConverter.h"
#include "params/ParamStore.h"

namespace requestservices {

namespace {
const unsigned char* Bytes(const std::string& blob) { return reinterpret_cast<const unsigned char*>(blob.data()); }
}  // namespace

std::string HexToBytes(const std::string& hex) {
  // The converter writes straight into this buffer, so it is sized first. An odd last character is
  // dropped: "ABC" gives 3 / 2 = 1 byte.
  std::string bytes(hex.size() / 2, '\0');
  CHexConverter().HexPairsToBytes(hex.data(), bytes.size(), reinterpret_cast<unsigned char*>(bytes.data()));
  return bytes;
}

bool DecryptWithSessionKey(const std::string& keyBlob, const std::string& payloadHex, std::string& plain) {
  // The cast below would cut a longer size to its low 32 bits and pass on a wrong key length.
  if (keyBlob.size() > UINT32_MAX) return false;
  return g_CryptoService.DecryptWithSessionKey(Bytes(keyBlob), static_cast<uint32_t>(keyBlob.size()), payloadHex,
                                               plain);
}

bool EncryptWithSessionKey(const std::string& keyBlob, const std::string& plain, std::string& hexOut) {
  if (keyBlob.size() > UINT32_MAX) return false;
  return g_CryptoService.EncryptWithSessionKey(Bytes(keyBlob), static_cast<uint32_t>(keyBlob.size()), hexOut, plain);
}

CMerchantValues ReadMerchantValues() {
  return g_ParamStore.ReadCurrent([](const CParamSettings& current) {
    const CParamMap& params = current.ParamMapRef();
    // Filled by position: the order must match the fields of CMerchantValues, and as all are
    // strings a swap would still compile.
    return CMerchantValues{params.GetParamValue(PARAM_MERCHANT_ID), params.GetParamValue(PARAM_ALTERNATE_MERCHANT_ID),
                           params.GetParamValue(PARAM_TERMINAL_ID), params.GetParamValue(PARAM_MERCHANT_CURRENCY)};
  });
}

}  // namespace requestservices
