// A fresh working folder in the system's temporary directory, removed with everything in it
// when the test ends.
#pragma once

#include <string>

namespace testsupport {

class CTempFolder {
public:
  CTempFolder();
  ~CTempFolder();
  CTempFolder(const CTempFolder&) = delete;
  CTempFolder& operator=(const CTempFolder&) = delete;

  const std::string& Path() const { return m_path; }
  std::string File(const std::string& name) const { return m_path + "/" + name; }
  // Writes bytes to a file in the folder (no text-mode translation), mode 0600.
  void Write(const std::string& name, const std::string& bytes) const;
  // Reads a file's bytes; "" when it is missing.
  std::string Read(const std::string& name) const;

private:
  std::string m_path;
};

// Reads a file's bytes by its path; "" when it is missing.
std::string ReadFileBytes(const std::string& path);

// Makes the folder the working folder for the test's lifetime.
class CWorkFolderScope {
public:
  explicit CWorkFolderScope(const std::string& folder);
  ~CWorkFolderScope();

private:
  std::string m_previous;
};

}  // namespace testsupport
