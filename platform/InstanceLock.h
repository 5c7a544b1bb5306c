// Locks that only one process holds at a time, given back by the system when the holder ends,
// however it ends (kill -9 included): an exclusive flock on a file.
//   - Acquire(name): the desktop program's single-instance lock, one per user session. Its file
//     lives in the user's runtime folder ($XDG_RUNTIME_DIR), else in a folder of the user's own
//     (mode 0700) under the temporary folder; never in a file every user shares.
//   - AcquireFile(path): a lock on a named file that also tells who holds it: the holder writes
//     its process id into the file as text, so a second process (or a shell's `flock -n`) can
//     name it. A process that does not get the lock changes nothing in the file.
#pragma once

#include <string>

namespace platform {

class CInstanceLock {
public:
  CInstanceLock() = default;
  ~CInstanceLock();
  CInstanceLock(const CInstanceLock&) = delete;
  CInstanceLock& operator=(const CInstanceLock&) = delete;

  // Takes the lock of that name (a plain name: letters, digits, '_', '-', '.'). False when another
  // process holds it, or when the lock file cannot be made.
  bool Acquire(const std::string& name);
  // Takes the lock on the file at path (made with mode 0600 when missing) and writes this
  // process's id into it. False when another process holds it (*holderPid: its id as the file
  // says, 0 when the file holds none) or when the file cannot be made (*holderPid 0, *error the
  // system error).
  bool AcquireFile(const std::string& path, long* holderPid, int* error = nullptr);
  void Release();
  bool IsHeld() const { return m_fd >= 0; }
  // Where the lock of that name lives; "" when no private folder for it can be had.
  static std::string PathFor(const std::string& name);

private:
  int m_fd = -1;
};

}  // namespace platform
