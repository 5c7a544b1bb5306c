/*
 * Maps paths with backslashes onto the work folder and does the file work there: whole-file reads,
 * replacement through a temporary file, overwriting in place, and text files with CR LF line ends.
 * The path-taking functions call ResolvePath first, so callers may pass relative or absolute
 * names. The calls that can be made to fail ask InjectedFileFault just before the system call and
 * report its errno as if the system had given it. The work folder is shared by all threads under
 * FolderLock.
 */
#include "platform/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "platform/FileFaults.h"

namespace platform {

namespace {
// The working folder outlives every static object: the logger's thread may still resolve a path
// while the process's statics are being destroyed at exit, so these two are never destroyed.
std::mutex& FolderLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}
std::string& FolderValue() {
  static std::string* folder = new std::string;
  return *folder;
}
// Writes every byte (errno kept on failure).
bool WriteAll(int fd, const std::string& content) {
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      // A signal that interrupts the call before any byte is written is no failure; the same write
      // is tried again.
      if (errno == EINTR) continue;
      return false;
    }
    // write may take only part of the data, so the next round continues after what was accepted.
    done += static_cast<size_t>(n);
  }
  return true;
}
}  // namespace

void SetWorkFolder(const std::string& folder) {
  // A relative folder is fixed against the current directory now, so that a path resolved
  // under it is absolute and resolving it again (as the file functions do) changes nothing.
  std::string value = folder;
  // With the current directory "/srv", both "data" and "./data" become "/srv/data". An empty value
  // and "." are stored as they are, and so is a relative folder when getcwd fails.
  if (!value.empty() && value[0] != '/' && value != ".") {
    std::vector<char> current(4096);
    if (::getcwd(current.data(), current.size()) != nullptr) {
      std::string base = current.data();
      if (base.back() != '/') base += '/';
      value = base + (value.compare(0, 2, "./") == 0 ? value.substr(2) : value);
    }
  }
  std::lock_guard<std::mutex> guard(FolderLock());
  FolderValue() = value;
}

std::string GetWorkFolder() {
  std::lock_guard<std::mutex> guard(FolderLock());
  return FolderValue().empty() ? std::string(".") : FolderValue();
}

// With the work folder "/srv/data", "logs\a.txt" gives "/srv/data/logs/a.txt". A path that starts
// with a slash or backslash is taken as absolute and does not get the folder. With the folder "."
// the name stays relative to the current directory.
std::string ResolvePath(const std::string& windowsPath) {
  std::string native = windowsPath;
  for (char& c : native)
    if (c == '\\') c = '/';
  if (!native.empty() && native[0] == '/') return native;
  std::string folder = GetWorkFolder();
  if (folder == ".") return native;
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder + native;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(ResolvePath(path).c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(ResolvePath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool CreateFolder(const std::string& path, mode_t mode) {
  const std::string native = ResolvePath(path);
  // mkdir's mode is narrowed by the umask; the folder gets exactly the mode asked for.
  if (::mkdir(native.c_str(), mode) == 0) return ::chmod(native.c_str(), mode) == 0;
  // A folder that is already there counts as success and keeps its mode; a plain file of that name
  // does not.
  return errno == EEXIST && IsDirectory(path);
}

bool DeleteFile(const std::string& path) { return ::unlink(ResolvePath(path).c_str()) == 0; }

// Only takes permission bits away. A file with 0644 and mode 0600 has the excess bits 0044 and
// ends at 0600; one with 0400 has none, so the result is false and *before is untouched. False
// therefore also means that there was nothing to remove.
bool RestrictMode(const std::string& path, mode_t mode, mode_t* before) {
  const std::string native = ResolvePath(path);
  struct stat st {};
  if (::stat(native.c_str(), &st) != 0 || (st.st_mode & 07777 & ~mode) == 0) return false;
  if (before) *before = st.st_mode & 07777;
  return ::chmod(native.c_str(), st.st_mode & 07777 & mode) == 0;
}

std::optional<uint64_t> GetFileSize(const std::string& path) {
  struct stat st {};
  if (::stat(ResolvePath(path).c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

bool RenameFile(const std::string& from, const std::string& to, int* error) {
  const std::string source = ResolvePath(from), target = ResolvePath(to);
  if (const int injected = InjectedFileFault(FileCall::Rename, target)) {
    if (error) *error = injected;
    return false;
  }
  if (::rename(source.c_str(), target.c_str()) != 0) {
    if (error) *error = errno;
    return false;
  }
  // A rename is an entry in the folder, so the folder is flushed to make it last through a power
  // loss.
  SyncFolderOf(target);
  return true;
}

std::optional<std::string> ReadWholeFile(const std::string& path, int* error) {
  const std::string native = ResolvePath(path);
  if (const int injected = InjectedFileFault(FileCall::Open, native)) {
    if (error) *error = injected;
    return std::nullopt;
  }
  const int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = errno;
    return std::nullopt;
  }
  if (const int injected = InjectedFileFault(FileCall::Read, native)) {
    ::close(fd);
    if (error) *error = injected;
    return std::nullopt;
  }
  // Reads until end of file rather than trusting a size taken beforehand, so a file that grows or
  // shrinks meanwhile is still read to its end.
  std::string content;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close, which may change it.
      if (error) *error = errno;
      ::close(fd);
      return std::nullopt;
    }
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

// The temporary file is made beside the target, since rename works only within one file system.
// The content is flushed before the rename, so the path names either the old file or the complete
// new one.
bool ReplaceFileAtomically(const std::string& path, const std::string& content, mode_t mode, int* error) {
  const std::string native = ResolvePath(path);
  std::string tmpl = native + ".XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int injected = 0;
  auto fail = [&](int fd) {
    // The error is picked up before close and unlink can overwrite errno. Callers pass -1 once the
    // descriptor is closed.
    const int saved = injected != 0 ? injected : errno;
    if (fd >= 0) ::close(fd);
    ::unlink(name.data());
    if (error) *error = saved;
    return false;
  };
  if (const int e = InjectedFileFault(FileCall::Create, name.data())) {
    if (error) *error = e;
    return false;
  }
  const int fd = ::mkstemp(name.data());
  if (fd < 0) {
    if (error) *error = errno;
    return false;
  }
  // mkstemp creates the file with 0600; fchmod sets the requested mode regardless of the umask,
  // before any content is written.
  if (::fchmod(fd, mode) != 0) return fail(fd);
  if ((injected = InjectedFileFault(FileCall::Write, name.data())) != 0) return fail(fd);
  if (!WriteAll(fd, content)) return fail(fd);
  if ((injected = InjectedFileFault(FileCall::Sync, name.data())) != 0 || ::fsync(fd) != 0) return fail(fd);
  // close can still report a write error, so it comes before the rename, while the old file is in
  // place.
  if (::close(fd) != 0) return fail(-1);
  if ((injected = InjectedFileFault(FileCall::Rename, native)) != 0 || ::rename(name.data(), native.c_str()) != 0)
    return fail(-1);
  SyncFolderOf(native);  // the rename itself
  return true;
}

// Flushes the folder that holds the path: "/a/b" gives "/a", "/a" gives "/", and a bare name gives
// ".". Errors are not reported, as the rename has already taken place by then.
void SyncFolderOf(const std::string& nativePath) {
  const size_t slash = nativePath.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : nativePath.substr(0, slash));
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

// Tries a real create, write and flush, because permission bits alone do not show a full disk or a
// read-only file system. The probe file is removed whether or not the write worked.
bool CanWriteFolder(const std::string& folder, int* error) {
  const std::string native = ResolvePath(folder);
  std::string tmpl = (native.empty() ? std::string(".") : native) + "/.tessgate-write-check.XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  if (const int injected = InjectedFileFault(FileCall::Create, name.data())) {
    if (error) *error = injected;
    return false;
  }
  const int fd = ::mkstemp(name.data());
  if (fd < 0) {
    if (error) *error = errno;
    return false;
  }
  const bool written = ::write(fd, "ok", 2) == 2 && ::fsync(fd) == 0;
  const int saved = errno;
  ::close(fd);
  ::unlink(name.data());
  if (!written && error) *error = saved;
  return written;
}

// Writes into the existing file, so its mode and its hard links stay as they are; 0644, narrowed
// by the umask, applies only to a new file. Unlike ReplaceFileAtomically, an interruption can
// leave a mix of new and old bytes.
bool OverwriteFile(const std::string& path, const std::string& content, int* error) {
  const std::string native = ResolvePath(path);
  int injected = InjectedFileFault(FileCall::Open, native);
  // Written from the start and cut to length afterwards, so a write that fails leaves the
  // old content rather than an empty file.
  const int fd = injected != 0 ? -1 : ::open(native.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (error) *error = injected != 0 ? injected : errno;
    return false;
  }
  auto fail = [&] {
    const int saved = injected != 0 ? injected : errno;
    ::close(fd);
    if (error) *error = saved;
    return false;
  };
  if ((injected = InjectedFileFault(FileCall::Write, native)) != 0) return fail();
  if (!WriteAll(fd, content)) return fail();
  // When 4 bytes replace 10, the last 6 old bytes are still there until this cut.
  if (::ftruncate(fd, static_cast<off_t>(content.size())) != 0) return fail();
  if ((injected = InjectedFileFault(FileCall::Sync, native)) != 0 || ::fsync(fd) != 0) return fail();
  if (::close(fd) != 0) {
    if (error) *error = errno;
    return false;
  }
  return true;
}

CTextFile::~CTextFile() { Close(); }

bool CTextFile::Open(const std::string& path, Mode mode, mode_t createMode) {
  // An object can be reused: the earlier file is closed first, and stays closed if the new open
  // fails.
  Close();
  const std::string native = ResolvePath(path);
  int flags = O_CLOEXEC;
  const char* fmode = "rb";
  switch (mode) {
    case Mode::Read:
      flags |= O_RDONLY;
      break;
    case Mode::Write:
      flags |= O_WRONLY | O_CREAT | O_TRUNC;
      fmode = "wb";
      break;
    case Mode::Append:
      flags |= O_WRONLY | O_CREAT | O_APPEND;
      fmode = "ab";
      break;
  }
  if (const int injected = InjectedFileFault(mode == Mode::Read ? FileCall::Open : FileCall::Create, native)) {
    m_error = injected;
    return false;
  }
  const int fd = ::open(native.c_str(), flags, createMode);
  if (fd < 0) {
    m_error = errno;
    return false;
  }
  // From here the stream owns the descriptor and fclose closes it; only when fdopen fails must it
  // be closed by hand.
  m_file = ::fdopen(fd, fmode);
  if (m_file == nullptr) {
    m_error = errno;
    ::close(fd);
    return false;
  }
  m_error = 0;
  return true;
}

void CTextFile::Close() {
  if (m_file != nullptr) {
    // fclose writes out what is still buffered, so it can fail like a write. The stream is gone
    // even then, hence the pointer is cleared in both cases.
    if (std::fclose(m_file) != 0) m_error = errno;
    m_file = nullptr;
  }
}

// Each '\n' goes out as CR LF, so "a\nb" is written as 4 bytes. The flush hands the text to the
// system before returning, but only Sync forces it to disk.
bool CTextFile::WriteString(const std::string& text) {
  if (m_file == nullptr) return false;
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  if (std::fwrite(out.data(), 1, out.size(), m_file) != out.size() || std::fflush(m_file) != 0) {
    m_error = errno;
    return false;
  }
  return true;
}

// Returns true for an empty line and for a last line without '\n'; false means that nothing was
// left to read or no file is open.
bool CTextFile::ReadString(std::string& line) {
  line.clear();
  if (m_file == nullptr) return false;
  bool any = false;
  for (;;) {
    const int c = std::fgetc(m_file);
    if (c == EOF) break;
    any = true;
    if (c == '\n') {
      // Only a '\r' directly before the '\n' is dropped; one elsewhere in the line is kept.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
    line += static_cast<char>(c);
  }
  return any;
}

// Works on the open descriptor, so it reaches this very file even if its path has since been
// renamed or replaced.
bool CTextFile::RestrictMode(mode_t mode, mode_t* before) {
  struct stat st {};
  if (m_file == nullptr || ::fstat(::fileno(m_file), &st) != 0 || (st.st_mode & 07777 & ~mode) == 0) return false;
  if (before) *before = st.st_mode & 07777;
  return ::fchmod(::fileno(m_file), st.st_mode & 07777 & mode) == 0;
}

bool CTextFile::Sync() {
  if (m_file == nullptr) return false;
  // fsync knows nothing of the stream's own buffer, so that has to be flushed first.
  if (std::fflush(m_file) != 0 || ::fsync(::fileno(m_file)) != 0) {
    m_error = errno;
    return false;
  }
  return true;
}

}  // namespace platform
