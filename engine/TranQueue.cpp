#include "engine/TranQueue.h"

#include <algorithm>

// Both constructors only set plain fields; nothing is allocated before the first Add.
CTranQueue g_TranQueue;
CTranQueue g_ReversalQueue;

CTranQueue::~CTranQueue() { RemoveAll(); }

void CTranQueue::Add(CRequest& request) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_nLastQueueId = m_nLastQueueId + 1;
    if (m_nLastQueueId > kMaxQueueId) m_nLastQueueId = 1;
    request.m_nQueueId = m_nLastQueueId;
    m_entries.push_back(request);
    m_nCount.store(static_cast<int>(m_entries.size()), std::memory_order_relaxed);
  }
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
      return true;
    }
  }
  return false;
}

bool CTranQueue::Update(int queueId, const CRequest& request) {
  std::lock_guard<std::mutex> guard(m_lock);
  for (CRequest& entry : m_entries) {
    if (entry.m_nQueueId == queueId) {
      entry = request;
      return true;
    }
  }
  return false;
}

bool CTranQueue::UpdateIfStatus(int queueId, int expectedStatus, const CRequest& request) {
  std::lock_guard<std::mutex> guard(m_lock);
  for (CRequest& entry : m_entries) {
    if (entry.m_nQueueId == queueId) {
      if (entry.m_nStatus != expectedStatus) return false;
      entry = request;
      return true;
    }
  }
  return false;
}

void CTranQueue::RemoveAll() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_entries.clear();
  m_nCount.store(0, std::memory_order_relaxed);
}
