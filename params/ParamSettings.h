// CParamSettings: the merchant parameter set, the server's whole configuration. 22 typed
// parameters (0 NUMPARMS to 21 LANE IDS) with their names, formats and defaults, the storage
// text that the parameter store persists ("3;" and each value followed by ";"), and the dump
// for the log (the client/server password masked). A plain value: the store holds the one
// current set and hands out copies; readers then take a copy of its map and ask
// CParamMap::GetParamValue.
#pragma once

#include <string>

#include "params/ParamMap.h"

// Parameter numbers that readers look up.
enum : unsigned {
  PARAM_NUMPARMS = 0,
  PARAM_MERCHANT_ID = 1,
  PARAM_ALTERNATE_MERCHANT_ID = 2,
  PARAM_TERMINAL_ID = 3,
  PARAM_DATAWIRE_ID = 4,
  PARAM_AQUIRE_DID = 5,
  PARAM_MERCHANT_CURRENCY = 6,
  PARAM_PRIMARY_URL = 7,
  PARAM_SECONDARY_URL = 8,
  PARAM_USE_CLIENT_SERVER_PASSWORD = 9,
  PARAM_CLIENT_SERVER_PASSWORD = 10,
  PARAM_DO_NOT_CONNECT_ON_STARTUP = 11,
  PARAM_VERIFY_SSL_CERTIFICATE = 12,
  PARAM_GO_TO_SYSTEM_TRAY = 13,
  PARAM_TRANSPORT_METHOD = 14,
  PARAM_MODEM_COM_PORT = 15,
  PARAM_DIAL_PREFIX = 16,
  PARAM_AUTHORIZATION_PHONE_NUMBER = 17,
  PARAM_IP_CONNECT_TIMEOUT = 18,
  PARAM_NUMBER_OF_LANES = 19,
  PARAM_LANE_SPECIAL = 20,
  PARAM_LANE_IDS = 21,
};

// The storage text's version, the set's only version.
inline constexpr char kParamSettingsVersion[] = "3";

class CParamSettings {
public:
  // An empty map and the version "3".
  CParamSettings();
  virtual ~CParamSettings() = default;
  CParamSettings(const CParamSettings&) = default;
  CParamSettings& operator=(const CParamSettings&) = default;
  CParamSettings(CParamSettings&&) = default;
  CParamSettings& operator=(CParamSettings&&) = default;

  // The 22 parameters with their defaults (the phone number from ParamDefaults); always true.
  bool SetDefaults();
  // "3;" followed by the value of each parameter held, in number order, each followed by ";".
  std::string ToDelimited() const;
  // Installs the defaults, then each stored value that its format accepts (field n + 2 for
  // parameter n). False, with the defaults left, when the text is not of version "3".
  bool FromDelimited(const std::string& text);
  // "Param Settings:\nVer=3\n" and one line per parameter, the password written as 'X's.
  std::string FormatSettings() const;

  CParamMap GetParamMap() const { return m_params; }
  // The map itself, for a reader that holds the set steady (CParamStore::ReadCurrent).
  const CParamMap& ParamMapRef() const { return m_params; }
  // Replaces the map by a copy of the given one; the version stays; always true.
  bool SetParamMap(const CParamMap& params);
  std::string GetVersion() const { return m_version; }

private:
  CParamMap m_params;
  std::string m_version;
};
