// Sets or clears an environment variable for a test's lifetime and puts the old value back.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace testsupport {

class CEnvScope {
public:
  // value nullptr: the variable is cleared.
  CEnvScope(const char* name, const char* value) : m_name(name) {
    if (const char* old = std::getenv(name)) m_old = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~CEnvScope() {
    if (m_old) {
      ::setenv(m_name, m_old->c_str(), 1);
    } else {
      ::unsetenv(m_name);
    }
  }
  CEnvScope(const CEnvScope&) = delete;
  CEnvScope& operator=(const CEnvScope&) = delete;

private:
  const char* m_name;
  std::optional<std::string> m_old;
};

}  // namespace testsupport
