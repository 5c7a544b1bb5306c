/*
 * Moves the given parts into an entry and puts later SetValue calls through its format.
 */
#include "params/ParamEntry.h"

CParamEntry::CParamEntry(CParamFormat format, std::string name, std::string value)
    : m_name(std::move(name)), m_value(std::move(value)), m_format(std::move(format)) {}

bool CParamEntry::SetValue(const std::string& value) {
  if (!IsValidValue(value)) return false;
  m_value = value;
  return true;
}
