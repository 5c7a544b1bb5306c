/*
 * Checks the site's phone number setting and keeps it in one mutex-guarded string that readers
 * copy out.
 */
#include "params/ParamDefaults.h"

#include <mutex>

#include "core/StringConstants.h"
#include "params/ParamFormat.h"

namespace {
struct DefaultsState {
  std::mutex lock;
  std::string phoneNumber;
};

// Built on the first call, so it is ready even for callers running during static initialization.
DefaultsState& State() {
  static DefaultsState state;
  return state;
}
}  // namespace

bool LoadParamDefaults(const platform::CSettings& settings, std::string* error) {
  std::string why;
  const auto value = settings.GetRequired(kParamsSettingsSection, kDefaultPhoneNumberKey, &why);
  if (!value) {
    if (error) *error = why;
    return false;
  }
  if (!CParamFormat(g_ParamTypeNS1, 1, 11).Validate(*value)) {
    if (error)
      *error = std::string("invalid setting [") + kParamsSettingsSection + "] " + kDefaultPhoneNumberKey +
               ": must be 1 to 11 digits";
    return false;
  }
  // Reached only after both checks pass, so a failed reload keeps the earlier number.
  std::lock_guard<std::mutex> guard(State().lock);
  State().phoneNumber = *value;
  return true;
}

std::string GetDefaultPhoneNumber() {
  // The result is copied before the guard is released.
  std::lock_guard<std::mutex> guard(State().lock);
  return State().phoneNumber;
}
