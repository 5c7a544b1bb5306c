// CHostList: the two Datawire hosts the last service discovery found fastest (primary first)
// and the position that later transactions start from, so that after a failed connection they
// go to the next host first. g_HostList is the one instance: written by the discovery and by
// the ValueLink worker's start with the built-in hosts, read by every request thread. Each
// call holds the list's own lock for its whole length.
#pragma once

#include <mutex>
#include <string>
#include <vector>

class CHostList {
public:
  CHostList() = default;
  virtual ~CHostList() = default;
  CHostList(const CHostList&) = delete;
  CHostList& operator=(const CHostList&) = delete;

  // The host at the current position (the first when unset); false when the list is empty.
  bool GetCurrent(std::string& host);
  // Moves the position on (past the last back to the first) and gives that host; false when
  // the list is empty.
  bool Next(std::string& host);
  // Replaces the list with the non-empty texts, primary first, position unset; true when at
  // least one was kept.
  bool SetHosts(std::string primary, std::string secondary);

private:
  bool GetCurrentLocked(std::string& host);

  std::mutex m_lock;  // guards the hosts and the position
  std::vector<std::string> m_hosts;
  int m_position = -1;  // -1: unset
};

extern CHostList g_HostList;
