// Deployment settings: the values the site supplies (pass phrases, host names, key store folder,
// CA file, port override) from one INI file, "tessgate.ini" in the working folder. Values are
// never logged or shown; errors name the section and key only.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace platform {

inline constexpr char kSettingsFileName[] = "tessgate.ini";

class CSettings {
public:
  // Reads the INI text of the resolved path. A missing file is an empty set of settings (every
  // required key then reports itself missing); a file that cannot be read or parsed fails with
  // a text naming the file and line. The reading is strict: every value is exactly the text
  // after its '=' (blanks around the '=' and at the line's end are syntax); a line that would
  // continue the previous value, a ';' after a blank inside a value, a key set twice or a NUL
  // byte refuses the whole file, naming the line and the key but never the value. A file that
  // group or others can read is refused too (it holds the pass phrases), naming the file and
  // the "chmod 600" that mends it.
  bool LoadFile(const std::string& path, std::string* error);
  // Parses INI text directly (tests).
  bool LoadText(const std::string& text, std::string* error);
  void Clear();

  std::optional<std::string> Get(const std::string& section, const std::string& key) const;
  std::string GetOr(const std::string& section, const std::string& key, const std::string& fallback) const;
  // The value, or nullopt with "missing required setting [section] key" in *error.
  std::optional<std::string> GetRequired(const std::string& section, const std::string& key, std::string* error) const;
  // A whole decimal number in [min, max]; absent gives fallback; anything else fails with
  // "invalid setting [section] key: <why>" (the value itself is not repeated).
  std::optional<long> GetInt(const std::string& section, const std::string& key, long fallback, long min, long max,
                             std::string* error) const;
  // Replaces one value (tests and tools).
  void Set(const std::string& section, const std::string& key, const std::string& value);

private:
  mutable std::mutex m_lock;
  std::map<std::string, std::string> m_values;  // "section\nkey" -> value
};

// The process's settings, loaded once at start-up from the working folder.
CSettings& GetSettings();

}  // namespace platform
