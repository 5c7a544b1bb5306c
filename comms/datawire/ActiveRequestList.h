// CActiveRequestList: the tickets of the ValueLink worker's request and discovery threads that
// are running, so that Stop can wait for them. Once g_ValueLinkStopEvent is set it hands out no
// ticket (tested under the list's lock, so none is handed out after Stop has set the event and
// seen the count). Tickets run 1 to 999999, then 1 again; numbering never restarts.
// Any thread; every call holds the list's own lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>

class CActiveRequestList {
public:
  static constexpr uint32_t kMaxTicket = 999999;

  CActiveRequestList() = default;
  virtual ~CActiveRequestList() = default;
  CActiveRequestList(const CActiveRequestList&) = delete;
  CActiveRequestList& operator=(const CActiveRequestList&) = delete;

  // A new ticket, or 0 while g_ValueLinkStopEvent is set.
  uint32_t Register();
  // Removes the first listed ticket equal to this one; false when none is.
  bool Unregister(uint32_t ticket);
  int GetCount();
  void RemoveAll();
  // Waits until the list is empty or timeoutMs passed; true when it is empty.
  bool WaitForEmpty(int timeoutMs);

private:
  std::mutex m_lock;  // guards everything below
  std::condition_variable m_emptied;
  uint32_t m_lastTicket = 0;
  std::list<uint32_t> m_tickets;
};
