/*
 * Chooses the folder for key containers and can create it level by level. GetKeyStoreFolder tries
 * the setting, then XDG_DATA_HOME, then the home folder, and takes an environment value only when
 * it starts with '/'. Choosing has no effect on the disk; a caller that needs the folder passes
 * the result to CreatePrivateFolder.
 */
#include "platform/KeyStore.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/Files.h"
#include "platform/Settings.h"

namespace platform {

namespace {
// A native path, made absolute from the current directory when it is relative.
std::string FromCurrentDirectory(const std::string& resolved) {
  if (!resolved.empty() && resolved[0] == '/') return resolved;
  std::vector<char> current(4096);
  if (::getcwd(current.data(), current.size()) == nullptr) return resolved;
  std::string base = current.data();
  if (resolved.empty() || resolved == ".") return base;
  if (base.back() != '/') base += '/';
  // With the current directory "/srv", both "./keys" and "keys" become "/srv/keys".
  return base + (resolved.compare(0, 2, "./") == 0 ? resolved.substr(2) : resolved);
}

std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return home;
  // The entry's strings point into this buffer, so it must live until pw_dir has been copied into
  // the returned string.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/')
    return found->pw_dir;
  return FromCurrentDirectory(GetWorkFolder());
}
}  // namespace

std::string AbsoluteFolder(const std::string& folder) { return FromCurrentDirectory(ResolvePath(folder)); }

std::string GetKeyStoreFolder() {
  const std::optional<std::string> configured = GetSettings().Get("crypto", "key_store_dir");
  if (configured && !configured->empty()) return AbsoluteFolder(*configured);
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data != nullptr && data[0] == '/') return std::string(data) + "/tessgate";
  return HomeFolder() + "/.local/share/tessgate";
}

bool CreatePrivateFolder(const std::string& folder, int* error) {
  if (folder.empty()) {
    if (error) *error = ENOENT;
    return false;
  }
  // Walk down from the root, making each missing level.
  size_t pos = folder[0] == '/' ? 1 : 0;
  // For "/a/b" the levels are "/a" and then "/a/b": at the last one slash is npos and substr takes
  // the whole path. A doubled slash only repeats a level, which EEXIST lets pass.
  while (true) {
    const size_t slash = folder.find('/', pos);
    const std::string level = folder.substr(0, slash);
    if (!level.empty() && level != "/" && ::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST) {
      if (error) *error = errno;
      return false;
    }
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  struct stat info {};
  // EEXIST also comes back when a plain file has the name, so the final level is checked here.
  // stat follows links, so a link to a folder is accepted.
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    if (error) *error = ENOTDIR;
    return false;
  }
  return true;
}

}  // namespace platform
