// A named lock that only one process holds at a time: the desktop program takes it at start so
// a second copy can tell that one already runs. It is an exclusive lock on a file of that name in
// the user's runtime folder ($XDG_RUNTIME_DIR, else the temporary folder), so the lock is given
// back by the system when the holder ends, however it ends.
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
  void Release();
  bool IsHeld() const { return m_fd >= 0; }
  // Where the lock of that name lives.
  static std::string PathFor(const std::string& name);

private:
  int m_fd = -1;
};

}  // namespace platform
