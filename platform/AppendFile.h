// A binary file that only grows, for journals: every Append reaches the disk (write, then
// fdatasync) before it returns, so a record that Append reported as written survives a crash
// or a power loss. The file is kept private to its owner (the mode given to Open).
#pragma once

#include <sys/types.h>

#include <string>

namespace platform {

class CAppendFile {
public:
  CAppendFile() = default;
  ~CAppendFile() { Close(); }
  CAppendFile(const CAppendFile&) = delete;
  CAppendFile& operator=(const CAppendFile&) = delete;

  // Opens the resolved path for appending, creating it when missing; an existing file is also
  // given `mode`. False (errno in LastError) when it cannot be opened.
  bool Open(const std::string& path, mode_t mode);
  bool IsOpen() const { return m_fd >= 0; }
  // Appends all the bytes and flushes them to disk. False (errno in LastError) on any failure;
  // part of the bytes may then have been written.
  bool Append(const std::string& bytes);
  void Close();
  int LastError() const { return m_error; }

private:
  int m_fd = -1;
  int m_error = 0;
};

}  // namespace platform
