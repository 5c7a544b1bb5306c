// Reads a reversal journal of the earlier file format ("ReversalJournal.dat", sealed under
// "ReversalJournal.key"), so that the reversal store can take its unsettled reversals over once
// and the file can go. Nothing here writes. The format is described in the source.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/Request.h"

struct SJournalChain {
  uint64_t id = 0;
  CRequest record;
  bool inFlight = false;
};

struct SJournalContents {
  std::vector<SJournalChain> chains;  // the unsettled chains, by id
  std::vector<std::string> notes;     // a line for each finding (torn tail, damaged records)
  bool damaged = false;               // records that could not be read were skipped
};

// False with the reason in *error when the journal cannot be used at all: it cannot be read,
// it is not a journal, or its key is missing, unreadable or not the one it was sealed with.
bool ReadLandedJournal(const std::string& journalPath, const std::string& keyPath, SJournalContents& out,
                       std::string* error);
