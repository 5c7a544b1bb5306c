// One merchant parameter: its name as the dump and the Setup dialog show it, its current value
// text and its format. A plain value; the value changes only through SetValue or assignment.
#pragma once

#include <string>

#include "params/ParamFormat.h"

class CParamEntry {
public:
  // The entry that stands for an absent parameter: no valid format, empty name and value.
  CParamEntry() = default;
  // The value is stored as given, unchecked; builders check it first.
  CParamEntry(CParamFormat format, std::string name, std::string value);
  virtual ~CParamEntry() = default;
  CParamEntry(const CParamEntry&) = default;
  CParamEntry& operator=(const CParamEntry&) = default;
  CParamEntry(CParamEntry&&) = default;
  CParamEntry& operator=(CParamEntry&&) = default;

  bool IsValidValue(const std::string& value) const { return m_format.Validate(value); }
  // Stores the value when the format accepts it; otherwise false and the old value stays.
  bool SetValue(const std::string& value);

  const std::string& GetName() const { return m_name; }
  const std::string& GetValue() const { return m_value; }
  const CParamFormat& GetFormat() const { return m_format; }

  bool operator==(const CParamEntry&) const = default;

private:
  std::string m_name;
  std::string m_value;
  CParamFormat m_format;
};
