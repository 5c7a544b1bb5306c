/*
 * Counts running threads by ticket under one lock, with a condition variable that wakes waiters
 * when the last ticket goes.
 */
#include "comms/datawire/ActiveRequestList.h"

#include <algorithm>
#include <chrono>

#include "comms/transport/TransportEvents.h"

uint32_t CActiveRequestList::Register() {
  std::lock_guard<std::mutex> guard(m_lock);
  if (g_ValueLinkStopEvent.IsSet()) return 0;
  ++m_lastTicket;
  // After 999999 comes 1, because 0 is the refusal value.
  if (m_lastTicket > kMaxTicket) m_lastTicket = 1;
  m_tickets.push_back(m_lastTicket);
  return m_lastTicket;
}

bool CActiveRequestList::Unregister(uint32_t ticket) {
  std::lock_guard<std::mutex> guard(m_lock);
  // After a wrap the same number could be listed twice, so only one entry is erased per call.
  auto it = std::find(m_tickets.begin(), m_tickets.end(), ticket);
  if (it == m_tickets.end()) return false;
  m_tickets.erase(it);
  if (m_tickets.empty()) m_emptied.notify_all();
  return true;
}

int CActiveRequestList::GetCount() {
  std::lock_guard<std::mutex> guard(m_lock);
  return static_cast<int>(m_tickets.size());
}

void CActiveRequestList::RemoveAll() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_tickets.clear();
  m_emptied.notify_all();
}

bool CActiveRequestList::WaitForEmpty(int timeoutMs) {
  std::unique_lock<std::mutex> lock(m_lock);
  // An already empty list returns true at once, and a negative time-out counts as 0, a single
  // check.
  return m_emptied.wait_for(lock, std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs),
                            [this] { return m_tickets.empty(); });
}
