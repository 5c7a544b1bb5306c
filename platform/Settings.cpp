#include "platform/Settings.h"

#include <ini.h>

#include <cerrno>
#include <cstdlib>

#include "platform/Files.h"

namespace platform {

namespace {
std::string Slot(const std::string& section, const std::string& key) { return section + "\n" + key; }

int OnValue(void* user, const char* section, const char* name, const char* value) {
  auto* values = static_cast<std::map<std::string, std::string>*>(user);
  (*values)[Slot(section, name)] = value;
  return 1;
}
}  // namespace

bool CSettings::LoadFile(const std::string& path, std::string* error) {
  int err = 0;
  std::optional<std::string> text = ReadWholeFile(path, &err);
  if (!text) {
    if (err == ENOENT) {
      Clear();
      return true;
    }
    if (error) *error = std::string("cannot read settings file ") + kSettingsFileName;
    return false;
  }
  if (!LoadText(*text, error)) {
    if (error) *error = std::string(kSettingsFileName) + ": " + *error;
    return false;
  }
  return true;
}

bool CSettings::LoadText(const std::string& text, std::string* error) {
  std::map<std::string, std::string> values;
  const int line = ini_parse_string(text.c_str(), OnValue, &values);
  if (line != 0) {
    if (error) *error = "syntax error on line " + std::to_string(line);
    return false;
  }
  std::lock_guard<std::mutex> guard(m_lock);
  m_values = std::move(values);
  return true;
}

void CSettings::Clear() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_values.clear();
}

std::optional<std::string> CSettings::Get(const std::string& section, const std::string& key) const {
  std::lock_guard<std::mutex> guard(m_lock);
  auto it = m_values.find(Slot(section, key));
  if (it == m_values.end()) return std::nullopt;
  return it->second;
}

std::string CSettings::GetOr(const std::string& section, const std::string& key, const std::string& fallback) const {
  return Get(section, key).value_or(fallback);
}

std::optional<std::string> CSettings::GetRequired(const std::string& section, const std::string& key,
                                                  std::string* error) const {
  std::optional<std::string> value = Get(section, key);
  if (!value || value->empty()) {
    if (error) *error = "missing required setting [" + section + "] " + key;
    return std::nullopt;
  }
  return value;
}

std::optional<long> CSettings::GetInt(const std::string& section, const std::string& key, long fallback, long min,
                                      long max, std::string* error) const {
  std::optional<std::string> value = Get(section, key);
  if (!value || value->empty()) return fallback;
  errno = 0;
  char* end = nullptr;
  const long number = std::strtol(value->c_str(), &end, 10);
  if (errno != 0 || end == value->c_str() || *end != '\0') {
    if (error) *error = "invalid setting [" + section + "] " + key + ": not a whole number";
    return std::nullopt;
  }
  if (number < min || number > max) {
    if (error)
      *error = "invalid setting [" + section + "] " + key + ": must be from " + std::to_string(min) + " to " +
               std::to_string(max);
    return std::nullopt;
  }
  return number;
}

void CSettings::Set(const std::string& section, const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_values[Slot(section, key)] = value;
}

CSettings& GetSettings() {
  static CSettings settings;
  return settings;
}

}  // namespace platform
