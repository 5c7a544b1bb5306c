// All events share one lock: waits on several events must see their states together, and
// the system has few events and short critical sections.
#include "platform/Event.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace platform {

namespace {
// A function-local static is built on the first call, so an event constructed during static
// initialisation in another source file already finds a usable lock.
std::mutex& EventLock() {
  static std::mutex lock;
  return lock;
}
}  // namespace

// One blocked WaitAnyImpl call, living on that call's stack. The list of each event it waits on
// points to it, and EventLock guards both fields.
struct EventWaiter {
  std::condition_variable cv;
  CEvent* pulsedBy = nullptr;  // a Pulse released this waiter on that event
};

CEvent::CEvent(bool manualReset, bool initiallySet) : m_manualReset(manualReset), m_signalled(initiallySet) {}

CEvent::~CEvent() {
  if (m_pollFd >= 0) ::close(m_pollFd);
}

// Brings the eventfd counter in line with m_signalled; the caller holds EventLock. Writing 1 makes
// the descriptor readable and one read drains the counter to 0. The early return keeps the counter
// from rising above 1, and the flag changes only after a successful call, so a failed one is tried
// again at the next sync.
void CEvent::SyncPollFdLocked() {
  if (m_pollFd < 0 || m_pollFdSignalled == m_signalled) return;
  if (m_signalled) {
    uint64_t one = 1;
    if (::write(m_pollFd, &one, sizeof one) == sizeof one) m_pollFdSignalled = true;
  } else {
    uint64_t value = 0;
    if (::read(m_pollFd, &value, sizeof value) == sizeof value) m_pollFdSignalled = false;
  }
}

void CEvent::Set() {
  std::lock_guard<std::mutex> guard(EventLock());
  m_signalled = true;
  SyncPollFdLocked();
  // Every waiter is woken, even for an auto-reset event: the first to get the lock consumes the
  // signal, the others find nothing and wait again.
  for (EventWaiter* w : m_waiters) w->cv.notify_one();
}

void CEvent::Reset() {
  std::lock_guard<std::mutex> guard(EventLock());
  m_signalled = false;
  SyncPollFdLocked();
}

void CEvent::Pulse() {
  std::lock_guard<std::mutex> guard(EventLock());
  for (EventWaiter* w : m_waiters) {
    // A waiter already released by a pulse counts as gone, so a second pulse of an auto-reset
    // event goes to the next waiter in the list.
    if (w->pulsedBy != nullptr) continue;
    w->pulsedBy = this;
    w->cv.notify_one();
    if (!m_manualReset) break;
  }
  m_signalled = false;
  SyncPollFdLocked();
}

bool CEvent::IsSet() { return Wait(0) == WAIT_OBJECT_0; }

int CEvent::Wait(uint32_t timeoutMs) {
  CEvent* self = this;
  return WaitAnyImpl(&self, 1, timeoutMs);
}

int CEvent::GetPollFd() {
  std::lock_guard<std::mutex> guard(EventLock());
  if (!m_manualReset) return -1;
  if (m_pollFd < 0) {
    m_pollFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_pollFdSignalled = false;
    // A new eventfd starts at 0, so an event that is already set must raise it here.
    SyncPollFdLocked();
  }
  return m_pollFd;
}

int WaitAnyImpl(CEvent* const* events, size_t count, uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(EventLock());
  // The lowest signalled index below limit, consuming an auto-reset signal; -1 when none.
  auto takeSignalled = [&](size_t limit) -> int {
    for (size_t i = 0; i < limit; ++i) {
      if (events[i]->m_signalled) {
        if (!events[i]->m_manualReset) {
          events[i]->m_signalled = false;
          events[i]->SyncPollFdLocked();
        }
        return static_cast<int>(i);
      }
    }
    return -1;
  };
  int index = takeSignalled(count);
  if (index >= 0 || timeoutMs == 0) return index >= 0 ? WAIT_OBJECT_0 + index : WAIT_TIMEOUT;

  EventWaiter waiter;
  std::vector<std::list<EventWaiter*>::iterator> slots;
  slots.reserve(count);
  // The iterators are kept so that each entry can be erased directly, even if the same event is
  // passed twice.
  for (size_t i = 0; i < count; ++i) slots.push_back(events[i]->m_waiters.insert(events[i]->m_waiters.end(), &waiter));

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int result = WAIT_TIMEOUT;
  for (;;) {
    // A pulse leaves no signalled state behind, so pulsedBy is its only trace and is looked at
    // before the events themselves.
    if (waiter.pulsedBy != nullptr) {
      size_t pulsed = 0;
      while (pulsed < count && events[pulsed] != waiter.pulsedBy) ++pulsed;
      // A lower-indexed event that is set at the same time still wins.
      int lower = takeSignalled(pulsed);
      result = WAIT_OBJECT_0 + (lower >= 0 ? lower : static_cast<int>(pulsed));
      break;
    }
    index = takeSignalled(count);
    if (index >= 0) {
      result = WAIT_OBJECT_0 + index;
      break;
    }
    if (timeoutMs == INFINITE) {
      waiter.cv.wait(lock);
    } else if (waiter.cv.wait_until(lock, deadline) == std::cv_status::timeout) {
      index = takeSignalled(count);
      result = index >= 0 ? WAIT_OBJECT_0 + index : WAIT_TIMEOUT;
      // A pulse can arrive between the timeout and retaking the lock; another round then reports
      // it instead of WAIT_TIMEOUT.
      if (waiter.pulsedBy != nullptr && result == WAIT_TIMEOUT) continue;
      break;
    }
  }
  // The waiter is on this stack, so no list may still point to it after the return.
  for (size_t i = 0; i < count; ++i) events[i]->m_waiters.erase(slots[i]);
  return result;
}

int WaitForAny(std::initializer_list<CEvent*> events, uint32_t timeoutMs) {
  return WaitAnyImpl(events.begin(), events.size(), timeoutMs);
}

int WaitForAny(const std::vector<CEvent*>& events, uint32_t timeoutMs) {
  return WaitAnyImpl(events.data(), events.size(), timeoutMs);
}

}  // namespace platform
