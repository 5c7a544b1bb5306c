// Shared pieces of the parameter tests: the site's dial-in number installed as the default, a
// complete set built from the defaults with a few values changed, and a reply body builder.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "params/ParamDefaults.h"
#include "params/ParamSettings.h"
#include "platform/Settings.h"

namespace paramtest {

inline constexpr char kPhone[] = "18005550199";  // eleven digits, as most sites have

// Installs kPhone as the default phone number, both directly and in the program's settings (which
// the store's load reads).
inline void InstallDefaults() {
  platform::GetSettings().Set(kParamsSettingsSection, kDefaultPhoneNumberKey, kPhone);
  std::string error;
  ASSERT_TRUE(LoadParamDefaults(platform::GetSettings(), &error)) << error;
}

inline CParamSettings Defaults() {
  CParamSettings set;
  set.SetDefaults();
  return set;
}

// The defaults with the given values set (each must pass its format).
inline CParamSettings WithValues(const std::vector<std::pair<unsigned, std::string>>& values) {
  CParamSettings set = Defaults();
  CParamMap map = set.GetParamMap();
  for (const auto& [number, value] : values) EXPECT_TRUE(map[number].SetValue(value)) << number << "=" << value;
  set.SetParamMap(map);
  return set;
}

}  // namespace paramtest
