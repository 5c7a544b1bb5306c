/*
 * Turns INI text into a map of settings and hands out copies of the values. New text first passes
 * a strict line check, then the INI parser fills a local map, and the lock is taken just to move
 * that map into place. Text that fails either step therefore leaves the earlier settings in force,
 * and readers never wait for a parse. The typed getters all go through Get, so they differ only in
 * how they treat an absent or empty value.
 */
#include "platform/Settings.h"

#include <ini.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <set>

#include "platform/Files.h"

namespace platform {

namespace {
// A newline cannot occur inside a section or key read from a file, so two different pairs cannot
// join to the same string.
std::string Slot(const std::string& section, const std::string& key) { return section + "\n" + key; }

// '\r' counts as blank so that files with CRLF line ends read the same. '\n' is left out because
// lines are already split on it.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string Trimmed(const std::string& text) {
  size_t start = 0, end = text.size();
  while (start < end && IsBlank(text[start])) ++start;
  while (end > start && IsBlank(text[end - 1])) --end;
  return text.substr(start, end - start);
}

// Refuses what the INI parser would read as something other than the line says: a line it would
// join to the previous value (an indented line after a key), a value it would cut at a ';'
// after a blank, a key given twice (the later would silently win), or a NUL byte (the parse
// would stop there). Blanks around '=' and at the end of a line stay syntax. The error names
// the line and the key, never the value.
bool CheckStrictly(const std::string& text, std::string* error) {
  std::string section, previousKey;
  std::set<std::string> seen;
  size_t lineStart = 0;
  // The <= gives text that ends in a newline one last empty line: "a=1\n" has size 4, so the
  // passes start at 0 and 4, and the next start, 5, ends the loop.
  for (int number = 1; lineStart <= text.size(); ++number) {
    size_t lineEnd = text.find('\n', lineStart);
    if (lineEnd == std::string::npos) lineEnd = text.size();
    std::string line = text.substr(lineStart, lineEnd - lineStart);
    lineStart = lineEnd + 1;
    // A UTF-8 byte order mark would otherwise become part of the first section or key name.
    if (number == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
    const std::string where = "line " + std::to_string(number);
    const std::string trimmed = Trimmed(line);
    if (line.find('\0') != std::string::npos) {
      if (error) *error = where + " holds a NUL byte";
      return false;
    }
    // These lines leave previousKey set, so an indented line after a comment is still refused.
    if (trimmed.empty() || trimmed[0] == ';' || trimmed[0] == '#') continue;
    if (IsBlank(line[0]) && !previousKey.empty()) {
      if (error)
        *error = where + " is indented, so it would continue the value of [" + section + "] " + previousKey +
                 "; a value must be on one line";
      return false;
    }
    // Clearing previousKey allows an indented first key under a new section, as there is no value
    // yet for it to continue.
    if (trimmed[0] == '[') {
      const size_t close = trimmed.find(']');
      if (close != std::string::npos) section = trimmed.substr(1, close - 1);
      previousKey.clear();
      continue;
    }
    const size_t separator = trimmed.find_first_of("=:");
    if (separator == std::string::npos) continue;  // the parser reports the syntax error
    const std::string key = Trimmed(trimmed.substr(0, separator));
    const std::string value = Trimmed(trimmed.substr(separator + 1));
    // A ';' inside a word is kept: "a;b" passes, "a ;b" is refused.
    for (size_t i = 1; i < value.size(); ++i) {
      if (value[i] == ';' && IsBlank(value[i - 1])) {
        if (error)
          *error = where + ": the value of [" + section + "] " + key +
                   " holds a ';' after a blank, which would cut it there; put a comment on a line of its own";
        return false;
      }
    }
    // The section is part of the entry, so two sections may share a key name, while a section
    // opened twice still cannot repeat one.
    if (!seen.insert(section + "\n" + key).second) {
      if (error) *error = where + " sets [" + section + "] " + key + " again";
      return false;
    }
    previousKey = key;
  }
  return true;
}

// Called by the parser for each key; a return of 0 would make it report that line as an error.
int OnValue(void* user, const char* section, const char* name, const char* value) {
  auto* values = static_cast<std::map<std::string, std::string>*>(user);
  (*values)[Slot(section, name)] = value;
  return 1;
}
}  // namespace

// Only ENOENT counts as a missing file, and it drops the values loaded before. Every other failure
// keeps them.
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
  // The file holds the pass phrases: one that group or others can read is refused, with the
  // command that mends it.
  struct stat st {};
  const std::string native = ResolvePath(path);
  // Mode 0640 or 0604 is refused here, 0600 passes.
  if (::stat(native.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    if (error)
      *error = "The settings file " + native +
               " can be read by other users, and it holds the pass phrases. Make it the service user's alone: "
               "chmod 600 " +
               native;
    return false;
  }
  if (!LoadText(*text, error)) {
    if (error) *error = std::string(kSettingsFileName) + ": " + *error;
    return false;
  }
  return true;
}

bool CSettings::LoadText(const std::string& text, std::string* error) {
  if (!CheckStrictly(text, error)) return false;
  std::map<std::string, std::string> values;
  // The result is 0 on success, otherwise the number of the first bad line.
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

// Returns a copy, which stays valid when another thread replaces the settings. A key set to
// nothing gives an empty string, not nullopt.
std::optional<std::string> CSettings::Get(const std::string& section, const std::string& key) const {
  std::lock_guard<std::mutex> guard(m_lock);
  auto it = m_values.find(Slot(section, key));
  if (it == m_values.end()) return std::nullopt;
  return it->second;
}

// The fallback serves only an absent key; one that is present but empty yields "".
std::string CSettings::GetOr(const std::string& section, const std::string& key, const std::string& fallback) const {
  return Get(section, key).value_or(fallback);
}

std::optional<std::string> CSettings::GetRequired(const std::string& section, const std::string& key,
                                                  std::string* error) const {
  std::optional<std::string> value = Get(section, key);
  // Unlike in GetOr, an empty value counts as missing.
  if (!value || value->empty()) {
    if (error) *error = "missing required setting [" + section + "] " + key;
    return std::nullopt;
  }
  return value;
}

std::optional<long> CSettings::GetInt(const std::string& section, const std::string& key, long fallback, long min,
                                      long max, std::string* error) const {
  std::optional<std::string> value = Get(section, key);
  // The fallback is returned as it is, without the range check.
  if (!value || value->empty()) return fallback;
  // strtol sets errno on overflow but never clears it, so an old error would look like a bad
  // number.
  errno = 0;
  char* end = nullptr;
  const long number = std::strtol(value->c_str(), &end, 10);
  // Catches, in order, a number too large for long, text with no digits, and trailing text such as
  // "12x".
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

// Adds or replaces the value without the strict checks; the next successful load discards it with
// the rest of the map.
void CSettings::Set(const std::string& section, const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_values[Slot(section, key)] = value;
}

CSettings& GetSettings() {
  // Built on the first call, even when several threads make it at once, and empty until something
  // is loaded.
  static CSettings settings;
  return settings;
}

}  // namespace platform
