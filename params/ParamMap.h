// The merchant parameters by number (0 to 21 in the parameter set; the map takes any number).
// Readers ask GetParamValue, which never adds an entry; only the builders (the parameter set and
// the download check) use the subscript that adds one. A plain value, copied whole between
// threads; it has no lock.
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "params/ParamEntry.h"

class CParamMap {
public:
  using Entries = std::map<unsigned, CParamEntry>;

  CParamMap() = default;
  virtual ~CParamMap() = default;
  CParamMap(const CParamMap&) = default;
  CParamMap& operator=(const CParamMap&) = default;
  CParamMap(CParamMap&&) = default;
  CParamMap& operator=(CParamMap&&) = default;

  // The value text of parameter `number`; "" when the map holds no such parameter.
  std::string GetParamValue(unsigned number) const;
  // Copies the entry out; false (entry untouched) when the number is absent.
  bool Lookup(unsigned number, CParamEntry& entry) const;
  bool Contains(unsigned number) const { return m_entries.count(number) != 0; }
  size_t GetCount() const { return m_entries.size(); }
  void RemoveAll() { m_entries.clear(); }

  // Builders only: the entry under the number, added as the absent-parameter entry if missing.
  CParamEntry& operator[](unsigned number) { return m_entries[number]; }

  Entries::const_iterator begin() const { return m_entries.begin(); }
  Entries::const_iterator end() const { return m_entries.end(); }

private:
  Entries m_entries;
};
