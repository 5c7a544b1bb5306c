/*
 * Steps through a short host list under one lock; GetCurrentLocked turns the unset position -1
 * into 0, so its callers must already hold m_lock.
 */
#include "comms/datawire/HostList.h"

CHostList g_HostList;

bool CHostList::GetCurrentLocked(std::string& host) {
  if (m_hosts.empty()) return false;
  if (m_position < 0) m_position = 0;
  host = m_hosts[static_cast<size_t>(m_position)];
  return true;
}

bool CHostList::GetCurrent(std::string& host) {
  std::lock_guard<std::mutex> guard(m_lock);
  return GetCurrentLocked(host);
}

bool CHostList::Next(std::string& host) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_hosts.empty()) return false;
  ++m_position;  // from unset (-1) to the first
  // With two hosts at position 1, the step gives 2, which becomes -1 here and 0 in
  // GetCurrentLocked.
  if (m_position >= static_cast<int>(m_hosts.size())) m_position = -1;
  return GetCurrentLocked(host);
}

bool CHostList::SetHosts(std::string primary, std::string secondary) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_hosts.clear();
  m_position = -1;
  if (!primary.empty()) m_hosts.push_back(std::move(primary));
  if (!secondary.empty()) m_hosts.push_back(std::move(secondary));
  return !m_hosts.empty();
}
