/*
 * Compares a store's current parameters with a freshly built default set and, when nothing
 * differs, shows a message box and returns false.
 */
#include "params/ConfigurationCheck.h"

#include "params/ParamSettings.h"
#include "params/ParamStore.h"
#include "platform/MessageBox.h"

namespace {
constexpr char kNotConfiguredText[] = "Configuration not Set! - Use Setup | Merchant Parameters";
}  // namespace

bool CheckConfiguration() { return CheckConfiguration(g_ParamStore); }

bool IsDefaultSet(const CParamMap& params, const std::string& version) {
  CParamSettings defaults;
  defaults.SetDefaults();
  return CompareParameterMaps(defaults.GetParamMap(), params) && defaults.GetVersion() == version;
}

bool CheckConfiguration(const CParamStore& store) {
  // One copy supplies both the map and the version, so the two compared values come from the same
  // set.
  const CParamSettings current = store.GetParamSettings();
  if (IsDefaultSet(current.GetParamMap(), current.GetVersion())) {
    platform::ShowMessageBox(kNotConfiguredText, platform::MB_OK, 0);
    return false;
  }
  return true;
}

bool CompareParameterMaps(const CParamMap& first, const CParamMap& second) {
  // Equal counts make the one-way lookup below enough; without this, {1} would match {1, 2}.
  if (first.GetCount() != second.GetCount()) return false;
  for (const auto& [number, entry] : first) {
    CParamEntry other;
    if (!second.Lookup(number, other)) return false;
    if (!(entry == other)) return false;
  }
  return true;
}
