// Reversals: a financial transaction whose outcome is uncertain is cancelled at the host by a
// reversal, a second host message that names the first. AddReversal makes the reversal record
// from a copy of the transaction, logs it, writes it to the reversal journal and appends it to
// g_ReversalQueue; the reversal worker (ReversalWorker.h) moves it into g_TranQueue, where the
// ValueLink worker sends it like any new record, and settles it. A transaction is reversed at
// most twice; the journal keeps every unsettled reversal across restarts and crashes.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "engine/Request.h"
#include "engine/ReversalJournal.h"

class CLogWriter;

// The reversal record of a transaction, or the next attempt of a reversal: reply fields
// cleared but the host message kept, internal code 50 (the reversed code kept from the
// original), TranCode "Reversal", status 1, request state 0, one more attempt.
CRequest MakeReversal(CRequest transaction);

// Makes, logs, journals and queues a reversal. Any thread may call it; callers pass only
// financial transactions or reversals. The reason is only logged.
void AddReversal(CRequest transaction, const std::string& reason);

// Where the reversal journal lives: "ReversalJournal.dat" in the working folder, and its key
// "ReversalJournal.key" in the key store folder.
struct SReversalJournalPaths {
  std::string journalFile;
  std::string keyFile;
};
// The key store folder: [crypto] key_store_dir, else $XDG_DATA_HOME/tessgate, else
// ~/.local/share/tessgate. Made when missing.
std::string GetReversalKeyStoreFolder();
SReversalJournalPaths GetReversalJournalPaths();

// What AddReversal and the reversal worker share.
namespace reversals {

// The logger that reversal lines go to (the program's logger unless a test set another).
CLogWriter* Logger();
void SetLoggerForTest(CLogWriter* logger);

CReversalJournal& Journal();
// Opens the journal when it is not open yet: on the first use, and again at every start of
// the reversal worker (retry). Findings and failures are logged. False when it is not open.
bool EnsureJournalOpen(bool retry);

// AddReversal on a chain already in the journal (0: a new chain).
void AddReversalTo(CRequest transaction, const std::string& reason, uint64_t journalId);
// Journals the reversal (as the chain's pending record) and appends it to g_ReversalQueue.
void Queue(CRequest& reversal, uint64_t journalId);
// The journal id of a reversal that waited in g_ReversalQueue under that queue id, and forgets
// it; 0 when it has none.
uint64_t TakeJournalId(int reversalQueueId);
// The journal ids of the reversals waiting in g_ReversalQueue.
std::set<uint64_t> WaitingJournalIds();

// "XXX..." + the last four characters, as the reversal lines show an account.
std::string LastFour(const std::string& account);

// Closes the journal and forgets the waiting ids, as the end of the process would.
void ResetForTest();

}  // namespace reversals
