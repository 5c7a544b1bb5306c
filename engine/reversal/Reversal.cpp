/*
 * Turns a transaction into a reversal record, ties it to a row of the reversal store and puts it
 * on g_ReversalQueue. AddReversal and Queue both end in QueueLocked, which writes the row, queues
 * the record and then notes its store id and delay under the new queue id. TakeIfDue later leads
 * from that queue id back to the store id. One state lock spans these steps and the store's
 * opening and closing. When the store cannot be opened, AddReversal still queues, while
 * StorePendingReversal reports failure.
 */
#include "engine/reversal/Reversal.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>

#include "core/Logger.h"
#include "engine/TranQueue.h"
#include "platform/Files.h"
#include "platform/KeyStore.h"
#include "platform/Tick.h"

namespace {

constexpr char kStoreFileName[] = "ReversalStore.db";
constexpr char kKeyFileName[] = "ReversalStore.key";
constexpr char kJournalFileName[] = "ReversalJournal.dat";
constexpr char kJournalKeyFileName[] = "ReversalJournal.key";
constexpr uint32_t kFirstNotSentDelayMs = 1000;
constexpr uint32_t kMaxNotSentDelayMs = 60000;

// Takes the place of the program's logger while not null; atomic because Logger reads it without a
// lock.
std::atomic<CLogWriter*> g_testLogger{nullptr};

struct SWaiting {
  uint64_t storeId = 0;
  uint32_t since = 0;    // tick of the queueing
  uint32_t delayMs = 0;  // not taken out before this has passed
};

// Guards the store's opening, the reversals waiting in g_ReversalQueue and the delays of
// reversals that went out unsent. A reversal enters the queue and the map in one step under
// it, so the worker always finds the entry of a reversal it takes out. Taken before
// g_ReversalQueue's lock and the store's, never after.
std::mutex& StateLock() {
  static std::mutex lock;
  return lock;
}
bool g_openTried = false;                // under StateLock
std::map<int, SWaiting>& WaitingIds() {  // reversal queue id -> its entry, under StateLock
  static std::map<int, SWaiting> ids;
  return ids;
}
std::map<uint64_t, uint32_t>& NotSentDelays() {  // store id -> last delay, under StateLock
  static std::map<uint64_t, uint32_t> delays;
  return delays;
}

// A line that both goes to the log and to standard error (for the one watching the console).
void Report(const std::string& line) {
  // Runs with StateLock held when an open or a close fails, so it must not take that lock:
  // std::mutex is not recursive. The "%s" keeps percent signs in the text from being read as
  // format directives.
  WriteLog(reversals::Logger(), "%s", line.c_str());
  std::fprintf(stderr, "%s\n", line.c_str());
}

bool OpenLocked(std::string* error) {
  std::vector<std::string> notes;
  const bool opened = reversals::Store().Open(GetReversalStorePaths(), notes, error);
  // Logged whether or not the open succeeded, so the findings of a failed open are kept as well.
  for (const std::string& note : notes) WriteLog(reversals::Logger(), "%s", note.c_str());
  return opened;
}

bool EnsureOpenLocked(bool retry) {
  CReversalStore& store = reversals::Store();
  if (store.IsOpen()) return true;
  // One failed attempt settles the matter for calls without retry, so the failure is not reported
  // again for each reversal. Even a retry is refused while the store holds rows.
  if (g_openTried && (!retry || !store.Rows().empty())) return false;
  g_openTried = true;
  std::string error;
  if (OpenLocked(&error)) return true;
  Report("Reversal store could not be opened - reversals are kept in memory only: " + error);
  return false;
}

void QueueLocked(CRequest& reversal, uint64_t storeId, uint32_t delayMs) {
  CReversalStore& store = reversals::Store();
  // A chain keeps its row when SetQueued accepts the id; with id 0, or a row it refuses, the
  // reversal gets a new row and the map below records the new id.
  if (storeId == 0 || !store.SetQueued(storeId, reversal)) storeId = store.AddQueued(reversal);
  // Add stamps m_nQueueId into the caller's record, and the next line uses it as the key, so the
  // two cannot change places.
  g_ReversalQueue.Add(reversal);
  WaitingIds()[reversal.m_nQueueId] = SWaiting{storeId, platform::GetTickCount(), delayMs};
}

}  // namespace

CRequest MakeReversal(CRequest transaction) {
  // ClearReplyFields would take the host message with it, so it is saved here and put back
  // afterwards.
  const std::string hostRequest = transaction.m_HostData.strHostRequest;
  transaction.m_HostData.ClearReplyFields();
  transaction.m_HostData.strHostRequest = hostRequest;
  // The next attempt of a reversal already has TRAN_REVERSAL as its code; skipping it here
  // preserves the code of the original transaction.
  if (transaction.m_nTranCode != TRAN_REVERSAL) transaction.m_nReversedTranCode = transaction.m_nTranCode;
  transaction.m_nTranCode = TRAN_REVERSAL;
  transaction.m_nStatus = TRANSTATUS_NEW;
  transaction.m_nRequestState = REQSTATE_ACCEPTED;
  transaction.m_strTranCode = "Reversal";
  // A transaction with 0 attempts gives a reversal with 1; passing that reversal in again gives 2.
  transaction.m_nReversalAttempts += 1;
  transaction.m_nPendingReversalId = 0;  // the reversal's own row is tracked by the worker
  return transaction;
}

void AddReversal(CRequest transaction, const std::string& reason) {
  // Read before the move, and needed separately because MakeReversal sets the field to 0 in the
  // reversal.
  const uint64_t pendingId = transaction.m_nPendingReversalId;
  if (pendingId != 0) reversals::EnsureStoreOpen(false);
  reversals::AddReversalTo(std::move(transaction), reason, pendingId, pendingId != 0);
}

bool StorePendingReversal(CRequest& transaction, std::string* error) {
  std::string why;
  uint64_t id = 0;
  const bool open = reversals::EnsureStoreOpen(false);
  if (!open) why = "the reversal store is not open";
  // MakeReversal works on a copy, so the transaction about to be sent keeps its own code and
  // status; only the pending id is written to it, and only on success.
  if (!open || !reversals::Store().AddPending(MakeReversal(transaction), id, &why)) {
    if (error != nullptr) *error = why;
    return false;
  }
  transaction.m_nPendingReversalId = id;
  return true;
}

void DropPendingReversal(CRequest& transaction) {
  if (transaction.m_nPendingReversalId == 0) return;
  reversals::Store().RemovePending(transaction.m_nPendingReversalId);
  // With the id cleared, a second call returns at once.
  transaction.m_nPendingReversalId = 0;
}

bool OpenReversalStore(std::string* error) {
  std::lock_guard<std::mutex> guard(StateLock());
  // Counts as the first attempt, so if it fails, a later EnsureStoreOpen(false) does not try
  // again.
  g_openTried = true;
  int folderError = 0;
  const std::string folder = platform::GetWorkFolder();
  if (!platform::CanWriteFolder(folder, &folderError)) {
    *error = "The working folder " + folder + " cannot be written (errno " + std::to_string(folderError) +
             "): the reversal store " + GetReversalStorePaths().storeFile +
             " and the logs live there. Make it writable for the service user and free space on its disk.";
    return false;
  }
  // A store that is already open counts as success and is not opened twice.
  return reversals::Store().IsOpen() || OpenLocked(error);
}

size_t CloseReversalStore() {
  std::lock_guard<std::mutex> guard(StateLock());
  const size_t unwritten = reversals::Store().Close();
  if (unwritten != 0) Report(UnwrittenReversalsText(unwritten));
  return unwritten;
}

std::string UnwrittenReversalsText(size_t count) {
  return std::to_string(count) + (count == 1 ? " reversal change" : " reversal changes") +
         " could not be written to the reversal store " + platform::ResolvePath(kStoreFileName) +
         " at the stop - those reversals may be sent again at the next start";
}

std::string GetReversalKeyStoreFolder() {
  // The store key sits beside the key container, in a folder only the owner can enter.
  std::string folder = platform::GetKeyStoreFolder();
  // Callers that only ask for the path, GetReversalStorePaths among them, also cause the folder to
  // be made.
  platform::CreatePrivateFolder(folder);
  return folder;
}

SReversalStorePaths GetReversalStorePaths() {
  const std::string keys = GetReversalKeyStoreFolder() + "/";
  return SReversalStorePaths{platform::ResolvePath(kStoreFileName), platform::ResolvePath(keys + kKeyFileName),
                             platform::ResolvePath(kJournalFileName),
                             platform::ResolvePath(keys + kJournalKeyFileName)};
}

namespace reversals {

CLogWriter* Logger() {
  CLogWriter* logger = g_testLogger.load();
  return logger != nullptr ? logger : GetLogger();
}

void SetLoggerForTest(CLogWriter* logger) { g_testLogger.store(logger); }

CReversalStore& Store() {
  // Built on first use and given Report, so what the store reports reaches both the log and
  // standard error.
  static CReversalStore store(Report);
  return store;
}

bool EnsureStoreOpen(bool retry) {
  std::lock_guard<std::mutex> guard(StateLock());
  return EnsureOpenLocked(retry);
}

std::string LastFour(const std::string& account) {
  // The size test also protects the subtraction, which would wrap for fewer than four characters.
  // An account ending in 1234 shows as "XXX...1234"; "123" shows as "XXX...123".
  return "XXX..." + (account.size() > 4 ? account.substr(account.size() - 4) : account);
}

void AddReversalTo(CRequest transaction, const std::string& reason, uint64_t storeId, bool fromPending) {
  CRequest reversal = MakeReversal(std::move(transaction));
  std::lock_guard<std::mutex> guard(StateLock());
  // The result is not needed: QueueLocked follows either way, so a reversal is queued even without
  // an open store.
  EnsureOpenLocked(false);
  if (fromPending) {
    // The pending row becomes the chain, once: a second call for the same transaction finds
    // it queued or under way and adds nothing.
    const std::optional<CReversalStore::SRow> row = Store().Find(storeId);
    // StateLock is held from this check until QueueLocked is done, so of two threads reversing the
    // same transaction the second finds the row no longer pending.
    if (row && row->state != EReversalState::Pending) {
      WriteLog(Logger(), "Reversal for this Transaction Acct:%s PurchAmt:%s is already under way -- %s",
               LastFour(reversal.m_strAcctNo).c_str(), reversal.m_strPurchaseAmount.c_str(), reason.c_str());
      return;
    }
    if (!row) storeId = 0;  // dropped or never stored: a chain of its own
  }
  WriteLog(Logger(), "Adding Reversal (Attempt# %d) for this Transaction Acct:%s PurchAmt:%s -- because %s",
           static_cast<int>(reversal.m_nReversalAttempts), LastFour(reversal.m_strAcctNo).c_str(),
           reversal.m_strPurchaseAmount.c_str(), reason.c_str());
  QueueLocked(reversal, storeId, 0);
}

void Queue(CRequest& reversal, uint64_t storeId, uint32_t delayMs) {
  std::lock_guard<std::mutex> guard(StateLock());
  EnsureOpenLocked(false);
  QueueLocked(reversal, storeId, delayMs);
}

bool TakeIfDue(int reversalQueueId, uint64_t* storeId) {
  std::lock_guard<std::mutex> guard(StateLock());
  *storeId = 0;
  auto it = WaitingIds().find(reversalQueueId);
  // Without an entry there is no delay to wait for, so the reversal may go at once, with store id
  // 0.
  if (it == WaitingIds().end()) return true;
  // Compares elapsed time with the delay: queued at tick 5000 with 2000 ms, it is refused at 6999
  // and released at 7000. The entry stays for the next try.
  if (platform::TickElapsed(it->second.since, platform::GetTickCount()) < it->second.delayMs) return false;
  *storeId = it->second.storeId;
  WaitingIds().erase(it);
  return true;
}

std::set<uint64_t> WaitingStoreIds() {
  std::lock_guard<std::mutex> guard(StateLock());
  std::set<uint64_t> ids;
  for (const auto& [queueId, waiting] : WaitingIds()) ids.insert(waiting.storeId);
  return ids;
}

uint32_t NextNotSentDelay(uint64_t storeId) {
  std::lock_guard<std::mutex> guard(StateLock());
  uint32_t& delay = NotSentDelays()[storeId];
  // A new map entry starts at 0 and yields 1000; then 2000, 4000 and so on to 32000, after which
  // 64000 is cut to 60000. The cap also keeps the doubling from overflowing.
  delay = delay == 0 ? kFirstNotSentDelayMs : std::min(delay * 2, kMaxNotSentDelayMs);
  return delay;
}

void ForgetNotSent(uint64_t storeId) {
  std::lock_guard<std::mutex> guard(StateLock());
  // The next unsent dispatch of this chain starts at 1000 ms again; an unknown id changes nothing.
  NotSentDelays().erase(storeId);
}

void ResetForTest() {
  std::lock_guard<std::mutex> guard(StateLock());
  Store().Close();
  // g_ReversalQueue itself is not emptied; for records left in it TakeIfDue now returns true with
  // store id 0.
  WaitingIds().clear();
  NotSentDelays().clear();
  g_openTried = false;
}

}  // namespace reversals
