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
  const CHexConverter converter;
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(converter.HexPairToByte(hex[i], hex[i + 1]));
  return bytes;
}

bool DecryptWithSessionKey(const std::string& keyBlob, const std::string& payloadHex, std::string& plain) {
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
    return CMerchantValues{params.GetParamValue(PARAM_MERCHANT_ID), params.GetParamValue(PARAM_ALTERNATE_MERCHANT_ID),
                           params.GetParamValue(PARAM_TERMINAL_ID), params.GetParamValue(PARAM_MERCHANT_CURRENCY)};
  });
}

}  // namespace requestservices
