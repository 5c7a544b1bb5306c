// CDialHandOver: what a ValueLink request thread and the dial-backup worker tell each other about
// a record handed to the dial path, beside the record itself in g_TranQueue. The queue carries
// the record and its outcome; this says who has it: handed over (status 8 written), taken (the
// dial worker is working on it: its frame may go out), finished (the outcome is known, kept here
// too), or withdrawn (its request thread stopped waiting before the dial worker took it, so it
// must never be sent). It lets the request thread settle the record's pending reversal by the
// dial outcome even when the lane's session has removed the record meanwhile, and keeps a stop
// from leaving a record that the dial worker could still send.
//
// Ids that were never handed over through it (a record written with status 8 directly) are the
// dial worker's to take as before. Every call takes one lock of its own; thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <optional>

#include "engine/Request.h"

class CDialHandOver {
public:
  enum class EState { Unknown, Handed, Taken, Finished, Withdrawn };

  // The request thread, just before it writes status 8 (again, for a retry).
  void Hand(int queueId);
  // The dial worker, before its last look at the record: false when the request thread has
  // withdrawn it (the record must not be sent).
  bool Take(int queueId);
  // The dial worker's outcome, before it writes the outcome into the queue.
  void Finish(int queueId, const CRequest& outcome);
  // The dial worker gives back a record it took but did not work on (it was gone or changed):
  // finished with nothing sent.
  void GiveBack(int queueId);
  // The request thread withdraws the record: a record not taken yet becomes withdrawn and is
  // never taken. Returns the state before; *outcome gets a finished record's outcome (nullopt
  // when nothing was sent).
  EState Withdraw(int queueId, std::optional<CRequest>* outcome);
  // The state, and a finished record's outcome.
  EState Look(int queueId, std::optional<CRequest>* outcome) const;
  // The request thread is done with the record.
  void Forget(int queueId);

private:
  struct SEntry {
    EState state = EState::Handed;
    std::optional<CRequest> outcome;
  };
  mutable std::mutex m_lock;
  std::map<int, SEntry> m_entries;
};

// The one hand-over the ValueLink and dial-backup workers share.
CDialHandOver& GetDialHandOver();
