/*
 * Looks parameters up with find rather than the subscript, so reading a missing number never adds
 * an entry.
 */
#include "params/ParamMap.h"

std::string CParamMap::GetParamValue(unsigned number) const {
  const auto it = m_entries.find(number);
  return it == m_entries.end() ? CParamEntry().GetValue() : it->second.GetValue();
}

bool CParamMap::Lookup(unsigned number, CParamEntry& entry) const {
  const auto it = m_entries.find(number);
  if (it == m_entries.end()) return false;
  entry = it->second;
  return true;
}
