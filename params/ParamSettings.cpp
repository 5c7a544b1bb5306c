// The parameter table below is the set's definition: the download check judges a portal reply
// by it (through the current set's formats) and the configuration check compares the current
// set with it. Values are positional in the storage text and never hold ';' (the download check
// turns every ';' into ',').
#include "params/ParamSettings.h"

#include "core/StringConstants.h"
#include "core/TextHelpers.h"
#include "params/ParamDefaults.h"

namespace {
struct ParamRow {
  unsigned number;
  const char* name;
  const char* type;
  int minLength;
  int maxLength;
  const char* fixedDefault;  // nullptr: the format's own default
};

// Each number from 0 to 21 has one row. A second row with the same number would replace the first
// in SetDefaults. Fixed defaults are stored unchecked, so each must fit its own row, as "3" fits
// NS1 with limits 1 and 2.
const ParamRow kParamRows[] = {
    {PARAM_NUMPARMS, "NUMPARMS", g_ParamTypeNS1, 1, 2, nullptr},  // default: the last number
    {PARAM_MERCHANT_ID, "MERCHANT ID", g_ParamTypeAN1, 11, 11, nullptr},
    {PARAM_ALTERNATE_MERCHANT_ID, "ALTERNATE MERCHANT ID", g_ParamTypeAN1, 11, 11, nullptr},
    {PARAM_TERMINAL_ID, "TERMINAL ID", g_ParamTypeNS1, 4, 4, nullptr},
    {PARAM_DATAWIRE_ID, "DATAWIRE ID", g_ParamTypeAN1, 1, 24, nullptr},
    {PARAM_AQUIRE_DID, "AQUIRE DID", g_ParamTypeYN1, 0, 0, "N"},
    {PARAM_MERCHANT_CURRENCY, "MERCHANT CURRENCY", g_ParamTypeNS1, 1, 2, "0"},
    {PARAM_PRIMARY_URL, "PRIMARY URL ", g_ParamTypeAN2, 1, 50, nullptr},
    {PARAM_SECONDARY_URL, "SECONDARY URL ", g_ParamTypeAN2, 1, 50, nullptr},
    {PARAM_USE_CLIENT_SERVER_PASSWORD, "USE ORVO CLIENT/SERVER PASSWORD", g_ParamTypeYN1, 0, 0, "N"},
    {PARAM_CLIENT_SERVER_PASSWORD, "ORVO CLIENT/SERVER PASSWORD", g_ParamTypeAN2, 0, 12, nullptr},
    {PARAM_DO_NOT_CONNECT_ON_STARTUP, "DO NOT CONNECT TO HOST ON STARTUP", g_ParamTypeYN1, 0, 0, "N"},
    {PARAM_VERIFY_SSL_CERTIFICATE, "VERIFY SSL CERTIFICATE", g_ParamTypeYN1, 0, 0, "Y"},
    {PARAM_GO_TO_SYSTEM_TRAY, "GO TO SYSTEM TRAY WHEN MINIMIZED", g_ParamTypeYN1, 0, 0, "N"},
    {PARAM_TRANSPORT_METHOD, "TRANSPORT METHOD", g_ParamTypeNS1, 1, 2, "0"},
    {PARAM_MODEM_COM_PORT, "MODEM COM PORT", g_ParamTypeNS1, 1, 3, "1"},
    {PARAM_DIAL_PREFIX, "DIAL PREFIX", g_ParamTypeAN2, 0, 24, nullptr},
    {PARAM_AUTHORIZATION_PHONE_NUMBER, "AUTHORIZATION PHONE NUMBER", g_ParamTypeNS1, 1, 11, nullptr},  // a setting
    {PARAM_IP_CONNECT_TIMEOUT, "IP CONNECT TIMEOUT", g_ParamTypeNS1, 1, 2, "3"},
    {PARAM_NUMBER_OF_LANES, "NUMBER OF LANES", g_ParamTypeNS1, 1, 2, "1"},
    {PARAM_LANE_SPECIAL, "LANE SPECIAL", g_ParamTypeAN1, 2, 6, nullptr},
    {PARAM_LANE_IDS, "LANE IDS", g_ParamTypeAN2, 1, 300, nullptr},
};

// The two numbered cases come before the fallback because their rows have no fixed default:
// NUMPARMS would otherwise get "0" instead of "21".
std::string DefaultFor(const ParamRow& row, const CParamFormat& format) {
  if (row.number == PARAM_NUMPARMS) return IntToString(g_LastParamNumber);
  // Asked for at each call, so the setting has to be loaded before the defaults are built;
  // CParamStore::LoadParamSettings keeps that order.
  if (row.number == PARAM_AUTHORIZATION_PHONE_NUMBER) return GetDefaultPhoneNumber();
  if (row.fixedDefault != nullptr) return row.fixedDefault;
  return format.GetDefaultValue();
}

constexpr unsigned kFirst = static_cast<unsigned>(g_FirstParamNumber);
constexpr unsigned kLast = static_cast<unsigned>(g_LastParamNumber);
}  // namespace

// With no parameters held, ToDelimited yields just "3;".
CParamSettings::CParamSettings() : m_version(kParamSettingsVersion) {}

bool CParamSettings::SetDefaults() {
  m_version = kParamSettingsVersion;
  // Drops numbers outside the table that SetParamMap may have brought in.
  m_params.RemoveAll();
  for (const ParamRow& row : kParamRows) {
    CParamFormat format(row.type, row.minLength, row.maxLength);
    // The default is worked out first because the next line moves the format away.
    std::string value = DefaultFor(row, format);
    m_params[row.number] = CParamEntry(std::move(format), row.name, std::move(value));
  }
  return true;
}

std::string CParamSettings::ToDelimited() const {
  std::string text = std::string(kParamSettingsVersion) + ";";
  for (unsigned n = kFirst; n <= kLast; ++n) {
    CParamEntry entry;
    // A missing number leaves no placeholder, so a gap would shift each later value one field
    // forward and FromDelimited would give it to the wrong parameter. An empty value still writes
    // its ";" and keeps its place.
    if (m_params.Lookup(n, entry)) text += entry.GetValue() + ";";
  }
  return text;
}

// Field 1 is the version and parameter n sits in field n + 2: in "3;21;00000000000;" field 2 is
// NUMPARMS and field 3 is MERCHANT ID.
bool CParamSettings::FromDelimited(const std::string& text) {
  CTokenMap fields;
  SplitToMap(';', text, fields);
  const std::string storedVersion = GetToken(fields, 1);
  // Must precede the loop: it puts a format under each number to check the stored value against.
  // Without it the subscript would add entries of type "INV", which reject everything.
  SetDefaults();
  if (storedVersion != m_version) return false;
  // The result of SetValue is ignored, so a rejected field keeps its default and costs no other
  // parameter its stored value.
  for (unsigned n = kFirst; n <= kLast; ++n) m_params[n].SetValue(GetToken(fields, n + 2));
  return true;
}

std::string CParamSettings::FormatSettings() const {
  std::string text = "Param Settings:\nVer=" + std::string(kParamSettingsVersion) + "\n";
  for (unsigned n = kFirst; n <= kLast; ++n) {
    CParamEntry entry;
    if (!m_params.Lookup(n, entry)) continue;
    const CParamFormat& format = entry.GetFormat();
    // The mask keeps the length: a password of 8 characters shows as 8 'X's.
    const std::string value =
        n == PARAM_CLIENT_SERVER_PASSWORD ? std::string(entry.GetValue().size(), 'X') : entry.GetValue();
    // The default terminal number gives the line "No.3 TERMINAL ID.NS1.4.4.0000".
    text += "No." + std::to_string(n) + " " + entry.GetName() + "." + format.GetTypeCode() + "." +
            std::to_string(format.GetMinLength()) + "." + std::to_string(format.GetMaxLength()) + "." + value + "\n";
  }
  return text;
}

// The map brings its own names and formats, unchecked, and those formats then decide what SetValue
// accepts.
bool CParamSettings::SetParamMap(const CParamMap& params) {
  m_params = params;
  return true;
}
