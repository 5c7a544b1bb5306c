// Feeds hostile stored parameter texts to the parameter set and the parameter store. The first
// byte chooses the path: odd, the rest is written as "MerchantParams.dat" and the store loads
// it as at start-up; even, the rest is read straight as a storage text. Checks: every value
// taken passes its parameter's format, the set written out and read back is the same set, the
// dump for the log never shows the client/server password, and after a load the store holds a
// complete set (the stored one when its text was usable).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "core/StringConstants.h"
#include "fuzz/FuzzRequire.h"
#include "fuzz/FuzzWorkFolder.h"
#include "params/ParamDefaults.h"
#include "params/ParamSettings.h"
#include "params/ParamStore.h"
#include "platform/Settings.h"

namespace {

constexpr size_t kParamCount = g_LastParamNumber + 1;

void CheckSet(const CParamSettings& set) {
  const CParamMap map = set.GetParamMap();
  Require(map.GetCount() == kParamCount);
  for (const auto& [number, entry] : map) Require(entry.GetFormat().Validate(entry.GetValue()));

  const std::string text = set.ToDelimited();
  CParamSettings again;
  Require(again.FromDelimited(text) && again.ToDelimited() == text);

  const std::string password = map.GetParamValue(PARAM_CLIENT_SERVER_PASSWORD);
  const std::string dump = set.FormatSettings();
  const size_t line = dump.find("\nNo.10 ");
  Require(line != std::string::npos);
  const size_t end = dump.find('\n', line + 1);
  Require(end != std::string::npos && end >= password.size());
  Require(dump.compare(end - password.size(), password.size(), std::string(password.size(), 'X')) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  PrepareFuzzTarget();
  platform::CSettings& settings = platform::GetSettings();
  settings.Set(kParamsSettingsSection, kDefaultPhoneNumberKey, "18005550100");
  std::string error;
  return LoadParamDefaults(settings, &error) ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  CParamSettings set;
  const bool usable = set.FromDelimited(text);
  CheckSet(set);
  if ((data[0] & 1) == 0) return 0;

  {
    std::ofstream file(kParamStoreFileName, std::ios::binary | std::ios::trunc);
    file << text;
  }
  const bool loaded = g_ParamStore.LoadParamSettings();
  const CParamSettings current = g_ParamStore.GetParamSettings();
  CheckSet(current);
  if (text.size() <= kMaxStoredParamText && usable) Require(loaded && current.ToDelimited() == set.ToDelimited());
  return 0;
}
