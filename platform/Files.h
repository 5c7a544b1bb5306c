// Files as the rest of the system sees them: Windows path forms mapped to native ones under the
// working folder, text-mode files (CStdioFile: LF stored as CR LF, read back either way), and
// whole-file replacement that a crash cannot leave half-written.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace platform {

// Permissions of a file or folder only its owner may read and write (secrets, logs).
inline constexpr mode_t kOwnerOnlyFileMode = 0600;
inline constexpr mode_t kOwnerOnlyFolderMode = 0700;

// The folder that relative file names are resolved in (the process's working folder unless
// set; a relative folder is taken from the current directory when it is set). Set once at
// start-up, before other threads run.
void SetWorkFolder(const std::string& folder);
std::string GetWorkFolder();

// "CORVANE_LOGS\QVT03072024.log" -> "<work folder>/CORVANE_LOGS/QVT03072024.log". An absolute
// path ("/..." or a drive-less "\...") is kept, with its separators made native.
std::string ResolvePath(const std::string& windowsPath);

bool FileExists(const std::string& path);  // a file or folder stands at the resolved path
bool IsDirectory(const std::string& path);
// Creates the folder with the mode (only its owner may enter it unless told otherwise); true
// when it exists afterwards (made now or already there; an existing folder keeps its mode).
bool CreateFolder(const std::string& path, mode_t mode = kOwnerOnlyFolderMode);
// Makes a rename or a new file in the folder of nativePath (a resolved path) durable: fsync on
// the folder. Best effort: a folder that cannot be opened is left as it is.
void SyncFolderOf(const std::string& nativePath);
bool DeleteFile(const std::string& path);
// Takes every permission beyond `mode` away from the file or folder at the resolved path. True
// when it had any and they were taken (its permissions before in *before); false when it had
// none beyond `mode`, or nothing stands there, or the change failed.
bool RestrictMode(const std::string& path, mode_t mode, mode_t* before = nullptr);
// The size in bytes of the file at the resolved path; nullopt when nothing stands there.
std::optional<uint64_t> GetFileSize(const std::string& path);
// Renames the file (replacing one that stands at the new name) and flushes the folder, so the
// new name survives a crash. False (errno in *error) when it fails; nothing changed then.
bool RenameFile(const std::string& from, const std::string& to, int* error = nullptr);

// Reads the whole file into bytes; nullopt (errno kept in *error) when it cannot be read.
std::optional<std::string> ReadWholeFile(const std::string& path, int* error = nullptr);

// Replaces the file's content in one step: a temporary file beside it is written, flushed to
// disk, given `mode`, and renamed over the old one, so readers see the old or the new content,
// never a part. False (errno in *error) when any step fails; the old file is then untouched.
bool ReplaceFileAtomically(const std::string& path, const std::string& content, mode_t mode, int* error = nullptr);

// True when a file can be made in the folder: a temporary one is created, flushed and
// removed. False with errno in *error otherwise (a read-only or full file system, no rights).
bool CanWriteFolder(const std::string& folder, int* error = nullptr);

// Writes the content over the file where it stands (from its start, then cut to the content's
// length), flushed to disk: for a file whose replacement cannot be made beside it. A failed
// write leaves the old content; a crash may leave it part-written. False (errno in *error)
// when a step fails.
bool OverwriteFile(const std::string& path, const std::string& content, int* error = nullptr);

// A text-mode file, like CStdioFile with typeText.
class CTextFile {
public:
  enum class Mode { Read, Write, Append };  // Write truncates; Write and Append create
  CTextFile() = default;
  ~CTextFile();
  CTextFile(const CTextFile&) = delete;
  CTextFile& operator=(const CTextFile&) = delete;

  // Opens the resolved path; a file that is created gets `createMode` permissions.
  bool Open(const std::string& path, Mode mode, mode_t createMode = 0644);
  bool IsOpen() const { return m_file != nullptr; }
  void Close();
  // Writes the text with every LF stored as CR LF. False when the write fails.
  bool WriteString(const std::string& text);
  // Reads one line without its line end (LF or CR LF); false at end of file.
  bool ReadString(std::string& line);
  // Flushes to the operating system and to disk.
  bool Sync();
  // RestrictMode for the open file.
  bool RestrictMode(mode_t mode, mode_t* before = nullptr);
  int LastError() const { return m_error; }

private:
  std::FILE* m_file = nullptr;
  int m_error = 0;
};

}  // namespace platform
