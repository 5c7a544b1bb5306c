/*
 * Creates and removes a test's private folder, reads and writes files as plain bytes, and switches
 * the platform's working folder for a scope.
 */
#include "tests/support/TempFolder.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "platform/Files.h"

namespace testsupport {

CTempFolder::CTempFolder() {
  std::string base = std::filesystem::temp_directory_path().string() + "/tessgate-test-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy.
  std::vector<char> name(base.begin(), base.end());
  name.push_back('\0');
  if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  m_path = name.data();
}

CTempFolder::~CTempFolder() {
  std::error_code ec;
  // A test may have taken away its own rights to the folder, which would stop the removal. The
  // error_code overloads keep file system errors from throwing out of the destructor.
  std::filesystem::permissions(m_path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(m_path, ec);
}

void CTempFolder::Write(const std::string& name, const std::string& bytes) const {
  {
    // The inner block closes the stream, and so flushes it, before the mode is set.
    std::ofstream out(File(name), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // A site's files are its user's alone (the server refuses a settings file others can read).
  std::error_code ec;
  std::filesystem::permissions(File(name), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               ec);
}

std::string CTempFolder::Read(const std::string& name) const { return ReadFileBytes(File(name)); }

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// The old folder is saved before the new one is set, so nested scopes unwind correctly.
CWorkFolderScope::CWorkFolderScope(const std::string& folder) : m_previous(platform::GetWorkFolder()) {
  platform::SetWorkFolder(folder);
}

CWorkFolderScope::~CWorkFolderScope() { platform::SetWorkFolder(m_previous); }

}  // namespace testsupport
