// The portal's own view of the 22 merchant parameters: the name, type code and length limits it
// sends with each value, and the values a test or a site has chosen. Kept apart from the
// server's parameter set on purpose, so a parameter that one side describes wrongly shows up as
// a refused download instead of passing on both.
//
// Value file: one "N=value" line per parameter (N from 0 to 21, leading zeros allowed); the
// value is everything after the first '=' up to the end of the line (a trailing CR is dropped),
// taken as it is, blanks included. Lines that are empty or start with '#' are skipped. A
// parameter the file does not name keeps its default.
#pragma once

#include <array>
#include <string>

namespace portalsim {

inline constexpr int kParameterCount = 22;

struct CParameterLayout {
  const char* name;
  const char* type;  // "NS1", "AN1", "AN2" or "YN1"
  int minLength;
  int maxLength;
  const char* defaultValue;
};

// The layout of parameter n (0 to 21).
const CParameterLayout& ParameterLayout(int n);

// One value per parameter, by number.
using CParameterValues = std::array<std::string, kParameterCount>;

// The defaults of every parameter.
CParameterValues DefaultParameterValues();

// Whether value passes the format of parameter n (type code and length limits).
bool PassesFormat(int n, const std::string& value);

// A value that parameter n's format refuses (for the bad-value fault).
std::string FailingValue(int n);

// Applies the lines of a value file to *values. False with "line L: why" in *error for a line
// that is not N=value or names no parameter; *values is then unchanged.
bool ParseValueText(const std::string& text, CParameterValues* values, std::string* error);
// The same for a file on disk ("cannot read FILE" when it cannot be opened).
bool LoadValueFile(const std::string& path, CParameterValues* values, std::string* error);

}  // namespace portalsim
