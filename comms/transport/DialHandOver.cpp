/*
 * Keeps one entry per queue id and moves it on only from the state a step expects, all under one
 * mutex. The usual path is Hand, Take, then Finish or GiveBack; Withdraw can end it only before
 * Take. An entry stays until Forget, so the outcome can still be read late.
 */
#include "comms/transport/DialHandOver.h"

// Replaces any earlier entry, so a retry starts without the old outcome.
void CDialHandOver::Hand(int queueId) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_entries[queueId] = SEntry{};
}

bool CDialHandOver::Take(int queueId) {
  std::lock_guard<std::mutex> guard(m_lock);
  auto it = m_entries.find(queueId);
  if (it == m_entries.end()) return true;
  if (it->second.state != EState::Handed) return it->second.state != EState::Withdrawn;
  it->second.state = EState::Taken;
  return true;
}

void CDialHandOver::Finish(int queueId, const CRequest& outcome) {
  std::lock_guard<std::mutex> guard(m_lock);
  auto it = m_entries.find(queueId);
  // An outcome that comes after Forget or a withdrawal is dropped.
  if (it == m_entries.end() || it->second.state != EState::Taken) return;
  it->second.state = EState::Finished;
  it->second.outcome = outcome;
}

void CDialHandOver::GiveBack(int queueId) {
  std::lock_guard<std::mutex> guard(m_lock);
  auto it = m_entries.find(queueId);
  if (it == m_entries.end() || it->second.state != EState::Taken) return;
  it->second.state = EState::Finished;
  it->second.outcome.reset();
}

CDialHandOver::EState CDialHandOver::Withdraw(int queueId, std::optional<CRequest>* outcome) {
  std::lock_guard<std::mutex> guard(m_lock);
  outcome->reset();
  auto it = m_entries.find(queueId);
  if (it == m_entries.end()) return EState::Unknown;
  const EState before = it->second.state;
  // Test and change share one lock with Take, so just one of the two wins. A return of Taken means
  // the record was not withdrawn.
  if (before == EState::Handed) it->second.state = EState::Withdrawn;
  if (before == EState::Finished) *outcome = it->second.outcome;
  return before;
}

CDialHandOver::EState CDialHandOver::Look(int queueId, std::optional<CRequest>* outcome) const {
  std::lock_guard<std::mutex> guard(m_lock);
  outcome->reset();
  auto it = m_entries.find(queueId);
  if (it == m_entries.end()) return EState::Unknown;
  if (it->second.state == EState::Finished) *outcome = it->second.outcome;
  return it->second.state;
}

void CDialHandOver::Forget(int queueId) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_entries.erase(queueId);
}

CDialHandOver& GetDialHandOver() {
  static CDialHandOver handOver;
  return handOver;
}
