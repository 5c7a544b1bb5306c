// CQuitRequest: the program's request to end. Once asked for it stays asked for; the start of
// the interfaces looks at it before each step, so nothing starts after it. It is one lock-free
// flag, so a signal handler may set it, and any thread may read it.
#pragma once

#include <atomic>

class CQuitRequest {
public:
  void Request() { m_requested.store(true); }
  bool IsRequested() const { return m_requested.load(); }

private:
  std::atomic<bool> m_requested{false};
  static_assert(std::atomic<bool>::is_always_lock_free);
};
