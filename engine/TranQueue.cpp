/*
 * Records sit in a linked list behind one mutex and are found by walking it for the queue id. Add,
 * Remove and RemoveAll refresh the atomic count before releasing the lock, which lets GetCount do
 * without it. Remove and the two updates pass a changed id to NotifyLocked, which looks up the
 * owner's event in the watch map and sets it within the same lock hold.
 */
#include "engine/TranQueue.h"

#include <algorithm>

#include "platform/Event.h"

// Both constructors only set plain fields; nothing is allocated before the first Add.
CTranQueue g_TranQueue;
CTranQueue g_ReversalQueue;

// Sets the events still being watched, so these must outlive the queue or be unwatched first.
CTranQueue::~CTranQueue() { RemoveAll(); }

void CTranQueue::Add(CRequest& request) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_nLastQueueId = m_nLastQueueId + 1;
    // After 999999 the increment gives 1000000, which becomes 1; 0 is never stamped.
    if (m_nLastQueueId > kMaxQueueId) m_nLastQueueId = 1;
    request.m_nQueueId = m_nLastQueueId;
    m_entries.push_back(request);
    m_nCount.store(static_cast<int>(m_entries.size()), std::memory_order_relaxed);
  }
  // Set after the lock is released, so a woken worker does not run straight into the held mutex;
  // the entry is already in the list.
  if (platform::CEvent* added = m_addedEvent.load()) added->Set();
}

void CTranQueue::CopyAll(CRequestList& out) {
  out.clear();
  std::lock_guard<std::mutex> guard(m_lock);
  out.assign(m_entries.begin(), m_entries.end());
}

bool CTranQueue::GetById(int queueId, CRequest& out) {
  std::lock_guard<std::mutex> guard(m_lock);
  for (const CRequest& entry : m_entries) {
    if (entry.m_nQueueId == queueId) {
      out = entry;
      return true;
    }
  }
  return false;
}

void CTranQueue::GetByIds(const std::vector<uint32_t>& ids, CRequestList& out) {
  out.clear();
  if (ids.empty()) return;
  std::lock_guard<std::mutex> guard(m_lock);
  for (const CRequest& entry : m_entries) {
    if (out.size() >= ids.size()) break;
    const uint32_t id = static_cast<uint32_t>(entry.m_nQueueId);
    if (std::find(ids.begin(), ids.end(), id) != ids.end()) out.push_back(entry);
  }
}

bool CTranQueue::Remove(int queueId) {
  std::lock_guard<std::mutex> guard(m_lock);
  for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
    if (it->m_nQueueId == queueId) {
      m_entries.erase(it);
      m_nCount.store(static_cast<int>(m_entries.size()), std::memory_order_relaxed);
      NotifyLocked(queueId, true);
      return true;
    }
  }
  return false;
}

bool CTranQueue::Update(int queueId, const CRequest& request) {
  std::lock_guard<std::mutex> guard(m_lock);
  for (CRequest& entry : m_entries) {
    if (entry.m_nQueueId == queueId) {
      // The copy brings its own m_nQueueId along: `request` must carry the id `queueId`, or later
      // lookups and the watch no longer match.
      entry = request;
      NotifyLocked(queueId, false);
      return true;
    }
  }
  return false;
}

void CTranQueue::CopyWithStatus(int status, CRequestList& out) {
  out.clear();
  std::lock_guard<std::mutex> guard(m_lock);
  for (const CRequest& entry : m_entries) {
    if (entry.m_nStatus == status) out.push_back(entry);
  }
}

bool CTranQueue::UpdateIfStatus(int queueId, int expectedStatus, const CRequest& request) {
  std::lock_guard<std::mutex> guard(m_lock);
  for (CRequest& entry : m_entries) {
    if (entry.m_nQueueId == queueId) {
      if (entry.m_nStatus != expectedStatus) return false;
      entry = request;
      NotifyLocked(queueId, false);
      return true;
    }
  }
  return false;
}

void CTranQueue::RemoveAll() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_entries.clear();
  m_nCount.store(0, std::memory_order_relaxed);
  for (auto& watch : m_watches) watch.second->Set();
  m_watches.clear();
}

void CTranQueue::Watch(int queueId, platform::CEvent* event) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_watches[queueId] = event;
}

void CTranQueue::Unwatch(platform::CEvent* event) {
  std::lock_guard<std::mutex> guard(m_lock);
  // Events are set under m_lock too, so once this returns no other call is still using the event.
  std::erase_if(m_watches, [event](const auto& watch) { return watch.second == event; });
}

// The caller holds m_lock. Erasing the watch on removal keeps a later record that gets the same id
// after a wrap from waking the former owner.
void CTranQueue::NotifyLocked(int queueId, bool removed) {
  if (m_watches.empty()) return;
  const auto it = m_watches.find(queueId);
  if (it == m_watches.end()) return;
  it->second->Set();
  if (removed) m_watches.erase(it);
}
