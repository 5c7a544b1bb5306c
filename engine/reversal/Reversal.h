// Reversals: a financial transaction whose outcome is uncertain is cancelled at the host by a
// reversal, a second host message that names the first. AddReversal makes the reversal record
// from a copy of the transaction, logs it, records it in the reversal store and appends it to
// g_ReversalQueue; the reversal worker (ReversalWorker.h) moves it into g_TranQueue, where the
// ValueLink worker sends it like any new record, and settles it. A transaction is reversed at
// most twice; the store (ReversalStore.h) keeps every unsettled reversal across restarts and
// crashes.
//
// Store first: before a financial transaction goes to the host, the host side stores its
// reversal as "pending" (StorePendingReversal); the row is dropped when the transaction
// settles without needing it (DropPendingReversal), becomes the chain's queued reversal when
// it is needed (AddReversal), and is queued at the next start when the program ended between.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "engine/Request.h"
#include "engine/reversal/ReversalStore.h"

class CLogWriter;

// The reversal record of a transaction, or the next attempt of a reversal: reply fields
// cleared but the host message kept, internal code 50 (the reversed code kept from the
// original), TranCode "Reversal", status 1, request state 0, one more attempt.
CRequest MakeReversal(CRequest transaction);

// Makes, logs, stores and queues a reversal. Any thread may call it; callers pass only
// financial transactions or reversals. The reason is only logged. When the transaction
// carries a pending id, that pending row becomes the chain's queued reversal (no second row);
// when that row is already queued or under way, nothing more is added.
void AddReversal(CRequest transaction, const std::string& reason);

// Before a financial transaction's host message goes to the host (Datawire or dial): its
// reversal record (as MakeReversal makes it) is written durably to the reversal store as
// "pending" (not sent by the reversal worker while the run lasts) and its id stamped into
// transaction.m_nPendingReversalId. False (error text in *error, e.g. the store cannot be
// written) when it was not stored: the caller must then not send the transaction.
bool StorePendingReversal(CRequest& transaction, std::string* error);

// The transaction settled without needing its reversal (declined, refused before it left,
// failed before sending, or its approved reply was sent to the lane): the pending row is
// deleted durably and the id cleared. Harmless when the id is 0.
void DropPendingReversal(CRequest& transaction);

// The start's check of the reversal store: opens it (moving an earlier journal in) and shows
// it can be written, and that the working folder can be written. False with a message that
// names the files and what to do in *error: the program must not start then.
bool OpenReversalStore(std::string* error);

// The stop's end of the reversal store, once the reversal worker and the host side have
// stopped: the changes the disk refused are written at once, whatever their back-off, and the
// store is checkpointed and closed. When changes still could not be written, one log line and
// one standard-error line say so (UnwrittenReversalsText). Returns how many changes were not
// written (0: all written, or the store was not open); the program shows that it ended with
// a fault (a non-zero exit status, or a box when someone stopped it by hand).
size_t CloseReversalStore();
// The text that tells that `count` changes of the reversal store could not be written at the
// stop, and that those reversals may be sent again at the next start.
std::string UnwrittenReversalsText(size_t count);

// Where the reversal store lives: "ReversalStore.db" in the working folder and its key
// "ReversalStore.key" in the key store folder, with the earlier journal's two files.
// The key store folder: [crypto] key_store_dir, else $XDG_DATA_HOME/tessgate, else
// ~/.local/share/tessgate. Made when missing.
std::string GetReversalKeyStoreFolder();
SReversalStorePaths GetReversalStorePaths();

// What AddReversal and the reversal worker share.
namespace reversals {

// The logger that reversal lines go to (the program's logger unless a test set another).
CLogWriter* Logger();
void SetLoggerForTest(CLogWriter* logger);

CReversalStore& Store();
// Opens the store when it is not open yet: on the first use, and again at a start of the
// reversal worker (retry) while the store holds nothing in memory. Findings and failures are
// logged. False when it is not open.
bool EnsureStoreOpen(bool retry);

// AddReversal on a chain already in the store (0: a new chain). fromPending: storeId is the
// transaction's pending row, which becomes the chain only while it is still pending.
void AddReversalTo(CRequest transaction, const std::string& reason, uint64_t storeId, bool fromPending = false);
// Stores the reversal as the chain's queued record and appends it to g_ReversalQueue, to be
// taken out no sooner than `delayMs` from now.
void Queue(CRequest& reversal, uint64_t storeId, uint32_t delayMs = 0);
// For a reversal waiting in g_ReversalQueue under that queue id: false while its delay runs;
// otherwise its store id (0 when it has none) in *storeId, and it is forgotten.
bool TakeIfDue(int reversalQueueId, uint64_t* storeId);
// The store ids of the reversals waiting in g_ReversalQueue.
std::set<uint64_t> WaitingStoreIds();
// The wait before a chain that went out unsent is taken again: 1 s, doubling with each time
// in a row up to a minute. ForgetNotSent ends the run of unsent dispatches.
uint32_t NextNotSentDelay(uint64_t storeId);
void ForgetNotSent(uint64_t storeId);

// "XXX..." + the last four characters, as the reversal lines show an account.
std::string LastFour(const std::string& account);

// Closes the store and forgets the waiting ids, as the end of the process would.
void ResetForTest();

}  // namespace reversals
