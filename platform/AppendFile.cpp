/*
 * Keeps one descriptor in append mode and saves errno on failure; Append works only between a
 * successful Open and Close.
 */
#include "platform/AppendFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Files.h"

namespace platform {

bool CAppendFile::Open(const std::string& path, mode_t mode) {
  Close();
  const std::string native = ResolvePath(path);
  // Asked before the open, since O_CREAT would make the file exist either way.
  const bool existed = FileExists(path);
  const int fd = ::open(native.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) {
    m_error = errno;
    return false;
  }
  // The umask can narrow the mode at creation, and open ignores it for an existing file.
  if (::fchmod(fd, mode) != 0) {
    m_error = errno;
    ::close(fd);
    return false;
  }
  if (!existed) SyncFolderOf(native);  // the new name must survive a crash too
  m_fd = fd;
  m_error = 0;
  return true;
}

bool CAppendFile::Append(const std::string& bytes) {
  if (m_fd < 0) {
    m_error = EBADF;
    return false;
  }
  size_t done = 0;
  // A write may be partial: 60 of 100 bytes sets done to 60, and the next pass sends 40.
  while (done < bytes.size()) {
    const ssize_t n = ::write(m_fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      m_error = errno;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  if (::fdatasync(m_fd) != 0) {
    m_error = errno;
    return false;
  }
  return true;
}

void CAppendFile::Close() {
  if (m_fd >= 0) {
    ::close(m_fd);
    m_fd = -1;
  }
}

}  // namespace platform
