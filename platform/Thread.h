// A thread that is always joined: started behind a gate (the Win32 "create suspended, then
// resume" pattern) and joined by Join or, at the latest, by the destructor.
#pragma once

#include <functional>
#include <thread>

namespace platform {

class CThread {
public:
  CThread() = default;
  ~CThread() { Join(); }
  CThread(const CThread&) = delete;
  CThread& operator=(const CThread&) = delete;

  // Starts the body on a new thread; false when the system cannot create one (or one is
  // still attached to this object).
  bool Start(std::function<void()> body) {
    if (m_thread.joinable()) return false;
    try {
      m_thread = std::thread(std::move(body));
    } catch (...) {
      return false;
    }
    return true;
  }
  // Waits for the body to end. Harmless when nothing runs; never called from the thread itself.
  void Join() {
    if (!m_thread.joinable()) return;
    if (m_thread.get_id() == std::this_thread::get_id())
      m_thread.detach();  // the body is ending this object itself
    else
      m_thread.join();
  }
  bool IsRunning() const { return m_thread.joinable(); }

private:
  std::thread m_thread;
};

}  // namespace platform
