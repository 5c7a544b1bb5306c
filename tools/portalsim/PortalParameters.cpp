/*
 * Keeps one fixed table of layouts, indexed by parameter number, and derives the rest from it: the
 * starting values, the format check and a value that fails that check. A value file is read whole
 * into memory, then parsed line by line over a copy of the caller's values, so the caller sees
 * either all of its lines applied or none. Parsing checks only the key of a line; the value's
 * format is left to PassesFormat.
 */
#include "tools/portalsim/PortalParameters.h"

#include <cctype>
#include <fstream>
#include <sstream>

namespace portalsim {

namespace {

// Name, type, limits and the portal's sample value of each parameter. Two names end in a blank.
const CParameterLayout kLayouts[kParameterCount] = {
    {"NUMPARMS", "NS1", 1, 2, "21"},
    {"MERCHANT ID", "AN1", 11, 11, "99022879997"},
    {"ALTERNATE MERCHANT ID", "AN1", 11, 11, "99022879998"},
    {"TERMINAL ID", "NS1", 4, 4, "0001"},
    {"DATAWIRE ID", "AN1", 1, 24, "00010001000100010001"},
    {"AQUIRE DID", "YN1", 0, 0, "N"},
    {"MERCHANT CURRENCY", "NS1", 1, 2, "0"},
    {"PRIMARY URL ", "AN2", 1, 50, "sd1.portal-sample.example"},
    {"SECONDARY URL ", "AN2", 1, 50, "sd2.portal-sample.example"},
    {"USE ORVO CLIENT/SERVER PASSWORD", "YN1", 0, 0, "N"},
    {"ORVO CLIENT/SERVER PASSWORD", "AN2", 0, 12, ""},
    {"DO NOT CONNECT TO HOST ON STARTUP", "YN1", 0, 0, "Y"},
    {"VERIFY SSL CERTIFICATE", "YN1", 0, 0, "Y"},
    {"GO TO SYSTEM TRAY WHEN MINIMIZED", "YN1", 0, 0, "N"},
    {"TRANSPORT METHOD", "NS1", 1, 2, "0"},
    {"MODEM COM PORT", "NS1", 1, 3, "1"},
    {"DIAL PREFIX", "AN2", 0, 24, ""},
    {"AUTHORIZATION PHONE NUMBER", "NS1", 1, 11, "18005550100"},
    {"IP CONNECT TIMEOUT", "NS1", 1, 2, "3"},
    {"NUMBER OF LANES", "NS1", 1, 2, "1"},
    {"LANE SPECIAL", "AN1", 2, 6, "00"},
    {"LANE IDS", "AN2", 1, 300, "1"},
};

// An empty value is accepted here, so only the minimum length can refuse one.
bool AllOf(const std::string& value, bool (*accept)(unsigned char)) {
  for (char c : value)
    if (!accept(static_cast<unsigned char>(c))) return false;
  return true;
}
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(unsigned char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsPrintable(unsigned char c) { return c >= 0x20 && c <= 0x7F; }

// The parameter number of a value-file key: decimal digits only, 0 to 21; -1 otherwise.
int KeyNumber(const std::string& key) {
  // At most four digits reach stoi, so it cannot throw. "0021" gives 21, while "00021" is refused
  // for its length and "22" for its range.
  if (key.empty() || key.size() > 4 || !AllOf(key, IsDigit)) return -1;
  const int n = std::stoi(key);
  return n < kParameterCount ? n : -1;
}

}  // namespace

// n is not checked: the caller must keep it from 0 to 21.
const CParameterLayout& ParameterLayout(int n) { return kLayouts[n]; }

CParameterValues DefaultParameterValues() {
  CParameterValues values;
  for (int n = 0; n < kParameterCount; ++n) values[n] = kLayouts[n].defaultValue;
  return values;
}

bool PassesFormat(int n, const std::string& value) {
  const CParameterLayout& layout = kLayouts[n];
  const std::string type = layout.type;
  // Must come before the length test: the YN1 rows have limits 0 and 0, which would refuse the
  // one-character "Y".
  if (type == "YN1") return value == "Y" || value == "N";
  const auto length = static_cast<int>(value.size());
  if (length < layout.minLength || length > layout.maxLength) return false;
  if (type == "NS1") return AllOf(value, IsDigit);
  if (type == "AN1") return AllOf(value, IsAlnum);
  return AllOf(value, IsPrintable);
}

// For parameter 3 (NS1, minimum 4) this gives "111x". With a minimum of 0 the value is the wrong
// character alone, since an empty value would pass.
std::string FailingValue(int n) {
  const CParameterLayout& layout = kLayouts[n];
  const std::string type = layout.type;
  if (type == "YN1") return "y";
  // Right length, one wrong character at the end.
  const int length = layout.minLength > 0 ? layout.minLength : 1;
  std::string value(static_cast<size_t>(length - 1), '1');
  value += type == "NS1" ? 'x' : type == "AN1" ? '-' : '\t';
  return value;
}

bool ParseValueText(const std::string& text, CParameterValues* values, std::string* error) {
  CParameterValues parsed = *values;
  std::istringstream lines(text);
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number) {
    // The file is opened in binary mode, so CR LF line ends arrive here with their CR.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const size_t equals = line.find('=');
    // Only the first '=' separates, so "7=a=b" sets parameter 7 to "a=b". When a number is
    // repeated, the last line wins.
    const int n = equals == std::string::npos ? -1 : KeyNumber(line.substr(0, equals));
    if (n < 0) {
      *error = "line " + std::to_string(number) + ": expected N=value with N from 0 to 21";
      return false;
    }
    parsed[n] = line.substr(equals + 1);
  }
  *values = std::move(parsed);
  return true;
}

bool LoadValueFile(const std::string& path, CParameterValues* values, std::string* error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    *error = "cannot read " + path;
    return false;
  }
  std::ostringstream text;
  text << file.rdbuf();
  if (!ParseValueText(text.str(), values, error)) {
    *error = path + " " + *error;
    return false;
  }
  return true;
}

}  // namespace portalsim
