// CHostStandIn: a small stand-in for the ValueLink side, for trying the lane protocol without a
// host and for the end-to-end tests and the load tool. Its thread takes new records from
// g_TranQueue as the ValueLink worker would: a cancel marker cancels its lane's new records; a
// transaction gets its host message built and is completed by the policy: approved or declined
// with a plausible host reply (parsed by the record, which builds the lane's encrypted reply),
// failed with a transport error, not dispatched, or held until the test releases it. Reversals
// are always approved, and remembered.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/Request.h"
#include "platform/Event.h"
#include "platform/Thread.h"

class CHostStandIn {
public:
  // ApproveUnencryptable: approved, but the record has lost its session key, so its reply
  // cannot be encrypted (the lane gets the clear 4020 error while the money moved).
  enum class Outcome { Approve, Decline, Fail, NotDispatched, Hold, ApproveUnencryptable };
  using Policy = std::function<Outcome(const CRequest&)>;
  using Clock = std::chrono::steady_clock;

  CHostStandIn();
  ~CHostStandIn();
  CHostStandIn(const CHostStandIn&) = delete;
  CHostStandIn& operator=(const CHostStandIn&) = delete;

  // The policy for new transactions; every one is approved without one.
  void SetPolicy(Policy policy);
  bool Start();
  void Stop();

  // Completes the held records with the outcome (Hold is taken as Approve).
  void ReleaseHeld(Outcome outcome);
  // Copies of the reversals it answered, oldest first.
  std::vector<CRequest> Reversals();
  // When the record with this envelope header was completed (its reply ready in the queue).
  bool CompletionTime(const std::string& envelopeHeader, Clock::time_point* when);
  // Waits until the count of answered reversals reaches count; false after the time-out.
  bool WaitForReversals(size_t count, int timeoutMs);
  // Waits until a record is held; false after the time-out.
  bool WaitForHeld(size_t count, int timeoutMs);
  int CompletedCount() const { return m_completed.load(); }

  // The canned host replies.
  static std::string ApprovedHostReply(const CRequest& request);
  static std::string DeclinedHostReply();

private:
  void ThreadProc();
  void Pass();
  void Complete(CRequest& record, Outcome outcome);

  platform::CEvent m_stopEvent{true};
  platform::CThread m_thread;
  std::mutex m_lock;  // guards everything below
  Policy m_policy;
  std::vector<int> m_held;
  std::vector<CRequest> m_reversals;
  std::map<std::string, Clock::time_point> m_completions;
  std::atomic<int> m_completed{0};
  platform::CEvent m_changed{false};
};
