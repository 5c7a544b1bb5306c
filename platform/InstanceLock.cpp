/*
 * Keeps a process-wide claim as a non-blocking exclusive flock on a lock file. Both acquire calls
 * open the file, try the lock and store the descriptor in m_fd only on success, so m_fd >= 0 means
 * held, and an object holds one lock at a time until Release. The file stays on disk after
 * release; only the flock on it counts, so a leftover file blocks nobody.
 */
#include "platform/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace platform {

namespace {
// Keeps the name a single path component: with '/' refused, PathFor cannot be led out of its
// folder.
bool IsPlainName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// A folder under the temporary folder that only this user can enter: made 0700 when missing,
// refused when it is a link, someone else's, or open to others.
std::string PrivateTempFolder() {
  const char* tmp = std::getenv("TMPDIR");
  const std::string folder = std::string((tmp && *tmp) ? tmp : "/tmp") + "/tessgate-" + std::to_string(::geteuid());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return "";
  struct stat info {};
  // lstat looks at a link itself, not its target. These checks matter because mkdir accepts
  // EEXIST: an existing folder with mode 0755 gives 0755 & 077 = 055 and is refused.
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
      (info.st_mode & 077) != 0)
    return "";
  return folder;
}

// Reads from offset 0 and leaves a terminating zero in the buffer. Empty, unreadable or
// non-numeric content gives 0.
long ReadHolderPid(int fd) {
  char text[32] = {};
  const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
  if (got <= 0) return 0;
  char* end = nullptr;
  const long pid = std::strtol(text, &end, 10);
  return pid > 0 ? pid : 0;
}
}  // namespace

CInstanceLock::~CInstanceLock() { Release(); }

std::string CInstanceLock::PathFor(const std::string& name) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string folder = (runtime && *runtime) ? std::string(runtime) : PrivateTempFolder();
  if (folder.empty()) return "";
  return folder + "/" + name + ".lock";
}

bool CInstanceLock::Acquire(const std::string& name) {
  if (m_fd >= 0 || !IsPlainName(name)) return false;
  const std::string path = PathFor(name);
  if (path.empty()) return false;
  // O_CLOEXEC matters because a flock belongs to the open file description: a program started with
  // an inherited copy would keep the lock held.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  m_fd = fd;
  return true;
}

bool CInstanceLock::AcquireFile(const std::string& path, long* holderPid, int* error) {
  *holderPid = 0;
  if (error) *error = 0;
  if (m_fd >= 0) return false;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (error) *error = errno;
    return false;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, since the read below may change errno. EWOULDBLOCK means held elsewhere and
    // leaves *error at 0.
    const int why = errno;
    *holderPid = ReadHolderPid(fd);
    if (error && why != EWOULDBLOCK) *error = why;
    ::close(fd);
    return false;
  }
  // Held: the file now says who holds it. A write that fails leaves the lock itself intact.
  const std::string text = std::to_string(::getpid()) + "\n";
  // Cut first: "99\n" written over "12345\n" would otherwise leave "99\n45\n".
  if (::ftruncate(fd, 0) == 0) {
    [[maybe_unused]] const ssize_t wrote = ::pwrite(fd, text.data(), text.size(), 0);
  }
  m_fd = fd;
  return true;
}

void CInstanceLock::Release() {
  if (m_fd < 0) return;
  ::flock(m_fd, LOCK_UN);
  ::close(m_fd);
  m_fd = -1;
}

}  // namespace platform
