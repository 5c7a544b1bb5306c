// CReversalStore: the durable memory of every reversal that has not settled, so that no
// reversal is lost and none is sent a third time across restarts, crashes and disk faults.
// One row per reversal chain (a transaction's reversal and, when that fails, its second
// attempt) in the SQLite database "ReversalStore.db" in the working folder, with its state:
//   pending    the transaction's reversal, stored before the transaction went to the host;
//              not sent while the run that stored it lasts (the host side settles it), queued
//              at the next start when it is still there (a crash between send and settle)
//   queued     waiting to be sent (not sent yet, or put back unsent)
//   in flight  handed to the host side: after a crash it counts as one attempt
// The record itself is sealed with AES-256-GCM under a key in the key store folder
// ("ReversalStore.key"). The format is described in ReversalStore.cpp.
//
// Memory first, disk second: every change takes effect in memory at once (so the attempt
// counts hold within a run whatever the disk does) and is then written in one transaction.
// When the disk refuses, the store falls behind: the changes are written together once it
// can, tried again with a back-off (1 s doubling up to a minute); the episode is reported
// once when it begins and once when the store has caught up. Only AddPending insists on the
// disk: a pending row that is not on the disk is not kept.
//
// Thread-safe: AddReversal, the host side and the lane sessions call it on their threads, the
// reversal worker on its own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/Request.h"
#include "platform/SqliteDb.h"

enum class EReversalState { Pending, Queued, InFlight };

struct SReversalStorePaths {
  std::string storeFile;       // "ReversalStore.db" in the working folder
  std::string keyFile;         // "ReversalStore.key" in the key store folder
  std::string journalFile;     // "ReversalJournal.dat": the earlier format, moved in once
  std::string journalKeyFile;  // "ReversalJournal.key" in the key store folder
};

class CReversalStore {
public:
  struct SRow {
    uint64_t id = 0;
    EReversalState state = EReversalState::Queued;
    CRequest record;
    bool fromEarlierRun = false;  // on the disk when the store was opened
  };
  // Receives the lines that begin and end an episode of writes the disk refused.
  using Reporter = std::function<void(const std::string& line)>;

  explicit CReversalStore(Reporter report);
  virtual ~CReversalStore();
  CReversalStore(const CReversalStore&) = delete;
  CReversalStore& operator=(const CReversalStore&) = delete;

  // Opens the store: the key (made for a new store), the database, the key-check row, the
  // rows (one that does not open is set aside in the table damaged_reversals), the earlier
  // journal when one is there (moved in, then removed), and a write that shows the store can
  // be written. `notes` receives the lines to log. False with a message for the person who
  // starts the program in *error when the store cannot be used: then nothing was changed,
  // and the program must not start.
  bool Open(const SReversalStorePaths& paths, std::vector<std::string>& notes, std::string* error);
  // Closes the store. Changes the disk refused so far are tried once more at once, whatever
  // their back-off (the line that ends the episode is reported when they are written); with
  // everything written, the store is checkpointed, so that "ReversalStore.db" alone holds it.
  // Then the database is closed and everything in memory forgotten, as the end of the process
  // does. Returns how many changes could not be written (0 when the store was caught up or not
  // open): the reversals they stand for may be sent again at the next start.
  size_t Close();
  bool IsOpen() const;

  // A pending row, on the disk before it returns. False with the reason in *error (nothing
  // is kept) when the store is not open or cannot be written.
  bool AddPending(const CRequest& reversal, uint64_t& id, std::string* error);
  // A new queued chain; its id (never 0). Kept in memory even while the store is not open.
  uint64_t AddQueued(const CRequest& reversal);
  // The row becomes queued with this record (a next attempt, a pending row converted, an
  // attempt put back unsent). False when there is no such row.
  bool SetQueued(uint64_t id, const CRequest& reversal);
  bool SetInFlight(uint64_t id);
  // The chain settled: the row is deleted. False when there is no such row.
  bool Remove(uint64_t id);
  // Deletes the row only while it is pending; false otherwise.
  bool RemovePending(uint64_t id);

  std::optional<SRow> Find(uint64_t id) const;
  std::vector<SRow> Rows() const;  // by id

  // Writes the changes the disk refused so far, once their back-off has run out.
  void CatchUp();
  // True while changes wait for the disk.
  bool Behind() const;

private:
  void ChangedLocked(uint64_t id, bool force = false);
  bool WriteLocked();
  bool OpenLocked(const SReversalStorePaths& paths, std::vector<std::string>& notes, std::string* error);
  bool FinishNewKeyLocked(const SReversalStorePaths& paths, const std::string& keyCheck,
                          std::vector<std::string>& notes, std::string* error);
  bool LoadRowsLocked(std::vector<std::string>& notes, std::string* error);
  bool MoveJournalInLocked(const SReversalStorePaths& paths, std::vector<std::string>& notes, std::string* error);

  Reporter m_report;
  mutable std::mutex m_lock;  // guards everything below
  platform::CSqliteDb m_db;
  std::string m_key;
  std::string m_storeFile;
  bool m_open = false;
  uint64_t m_nextId = 1;
  std::map<uint64_t, SRow> m_rows;
  std::set<uint64_t> m_unwritten;  // ids whose row on the disk differs from memory
  bool m_behind = false;           // an episode of refused writes is under way
  uint32_t m_backoffMs = 0;
  uint32_t m_lastTry = 0;
};

const char* ReversalStateName(EReversalState state);
