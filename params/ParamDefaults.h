// The one default of the merchant parameter set that the site supplies: the host's dial-in
// number (AUTHORIZATION PHONE NUMBER), the setting [params] default_phone_number. It is read
// by the parameter store's start-up load (or earlier, to stop the start on a bad value); until
// then the default is "".
#pragma once

#include <string>

#include "platform/Settings.h"

inline constexpr char kParamsSettingsSection[] = "params";
inline constexpr char kDefaultPhoneNumberKey[] = "default_phone_number";

// Reads and checks the setting (1 to 11 digits) and installs it as the default. False, with the
// default left as it was and a text naming the key in *error, when it is missing or bad.
bool LoadParamDefaults(const platform::CSettings& settings, std::string* error);
// The installed default phone number; "" before LoadParamDefaults succeeded.
std::string GetDefaultPhoneNumber();
