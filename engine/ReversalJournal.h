// CReversalJournal: the on-disk memory of every reversal that has not settled yet, so that no
// reversal is lost when the interfaces restart (which empties the transaction queue), when the
// program exits, or when it crashes. Each reversal chain (a transaction's first reversal and,
// when that fails, its second attempt) is one entry: its latest record and whether the current
// attempt may already have gone to the host ("in flight"). The file is append-only while open;
// Open replays it, recovers every complete record, and rewrites it compacted.
//
// Records hold the reversed transaction's host message and with it card data, so each one is
// sealed with AES-256-GCM under a random key kept in a separate key file (both files mode
// 0600). The format is described beside the code in ReversalJournal.cpp.
//
// Thread-safe: AddReversal calls it on any thread, the reversal worker on its own.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/Request.h"
#include "platform/AppendFile.h"

class CReversalJournal {
public:
  struct SEntry {
    uint64_t id = 0;
    CRequest record;        // the reversal as it was last written
    bool inFlight = false;  // its attempt was handed to the host side and may have been sent
  };

  CReversalJournal() = default;
  virtual ~CReversalJournal();
  CReversalJournal(const CReversalJournal&) = delete;
  CReversalJournal& operator=(const CReversalJournal&) = delete;

  // Reads the key (made when missing, unless a journal already exists that it would have to
  // read) and the journal, keeps every unsettled entry, and rewrites the file holding only
  // those. A torn tail is ignored; a journal that cannot be read is kept beside the new one as
  // "<journal>.damaged.N". `notes` receives a line for each such finding. False, with the
  // reason in LastError, when the key or the journal cannot be used at all.
  bool Open(const std::string& journalPath, const std::string& keyPath, std::vector<std::string>& notes);
  void Close();
  bool IsOpen() const;

  // A new chain with its first reversal, not in flight. `id` receives its id (never 0), or 0
  // when the journal is not open. False when the record did not reach the file (it is still
  // kept, and written with the next rewrite).
  bool Add(const CRequest& reversal, uint64_t& id);
  // The chain's record is replaced (a next attempt, or an attempt put back unsent), not in
  // flight.
  bool SetPending(uint64_t id, const CRequest& reversal);
  // The chain's current attempt goes to the host side now.
  bool SetInFlight(uint64_t id);
  // The chain is done (completed, or failed for the last time) and leaves the journal.
  bool SetSettled(uint64_t id);

  std::vector<SEntry> Unsettled() const;
  std::string LastError() const;

private:
  bool WriteLocked(std::string plaintext);
  bool RewriteLocked();
  std::string SealLocked(const std::string& plaintext) const;

  mutable std::mutex m_lock;  // guards everything below
  std::string m_journalPath;
  std::string m_key;
  std::string m_fileHeader;
  platform::CAppendFile m_file;
  bool m_open = false;
  bool m_needsRewrite = false;  // an append failed part-way: the next write rewrites the file
  size_t m_recordsInFile = 0;   // records in the file, settled ones' included
  uint64_t m_nextId = 1;
  std::map<uint64_t, SEntry> m_entries;
  std::string m_lastError;
};
