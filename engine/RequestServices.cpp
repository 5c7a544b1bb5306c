#include "engine/RequestServices.h"

#include "params/ParamStore.h"

namespace requestservices {

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}
}  // namespace

std::string HexToBytes(const std::string& hex) {
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(HexValue(hex[i]) * 16 + HexValue(hex[i + 1]));
  return bytes;
}

bool DecryptWithSessionKey(const std::string&, const std::string&, std::string&) { return false; }

bool EncryptWithSessionKey(const std::string&, const std::string&, std::string&) { return false; }

CMerchantValues ReadMerchantValues() {
  const CParamMap params = g_ParamStore.GetParamSettings().GetParamMap();
  return {params.GetParamValue(PARAM_MERCHANT_ID), params.GetParamValue(PARAM_ALTERNATE_MERCHANT_ID),
          params.GetParamValue(PARAM_TERMINAL_ID), params.GetParamValue(PARAM_MERCHANT_CURRENCY)};
}

}  // namespace requestservices
