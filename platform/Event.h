// Win32-style events: manual- and auto-reset, with Set, Reset, Pulse, timed waits and a wait on
// several events that reports the lowest signalled index. Every event also offers a descriptor
// that poll() sees readable while the event is set, so a socket wait can end on it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <list>
#include <vector>

namespace platform {

// The wait results, as WaitForSingleObject/WaitForMultipleObjects give them.
inline constexpr int WAIT_OBJECT_0 = 0;
inline constexpr int WAIT_TIMEOUT = 258;
inline constexpr uint32_t INFINITE = 0xFFFFFFFFu;

struct EventWaiter;
class CEvent;
int WaitAnyImpl(CEvent* const* events, size_t count, uint32_t timeoutMs);

class CEvent {
public:
  // manualReset: stays set until Reset; otherwise a successful wait consumes the signal.
  explicit CEvent(bool manualReset, bool initiallySet = false);
  ~CEvent();
  CEvent(const CEvent&) = delete;
  CEvent& operator=(const CEvent&) = delete;

  // Signals the event. An auto-reset event releases one waiter (or stays set until one comes).
  void Set();
  // Leaves the event not signalled.
  void Reset();
  // Releases the waiters present now (all of them for manual reset, one for auto reset) and
  // leaves the event not signalled.
  void Pulse();
  // Zero-time test; consumes the signal of an auto-reset event like a successful wait would.
  bool IsSet();
  // Waits up to timeoutMs (INFINITE: no limit). WAIT_OBJECT_0 or WAIT_TIMEOUT.
  int Wait(uint32_t timeoutMs = INFINITE);
  bool IsManualReset() const { return m_manualReset; }

  // A descriptor that is readable while a manual-reset event is set (created on first use and
  // owned by the event). Only for manual-reset events; -1 when it cannot be made.
  int GetPollFd();

private:
  friend int WaitAnyImpl(CEvent* const*, size_t, uint32_t);
  void SyncPollFdLocked();

  const bool m_manualReset;
  bool m_signalled;
  int m_pollFd = -1;
  bool m_pollFdSignalled = false;
  std::list<EventWaiter*> m_waiters;
};

// Waits until any of the events is signalled; returns the lowest signalled index (only that
// event's auto-reset signal is consumed), or WAIT_TIMEOUT.
int WaitForAny(std::initializer_list<CEvent*> events, uint32_t timeoutMs = INFINITE);
int WaitForAny(const std::vector<CEvent*>& events, uint32_t timeoutMs = INFINITE);

}  // namespace platform
