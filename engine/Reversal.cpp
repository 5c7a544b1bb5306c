/*
 * Builds reversal records and keeps the journal, g_ReversalQueue and the map from queue id to
 * journal id in step under one lock. A record passes from MakeReversal through AddReversalTo to
 * Queue, which journals it before queuing it. TakeJournalId later trades its queue id for the
 * journal id. When the journal cannot be opened, reversals are still queued.
 */
#include "engine/Reversal.h"

#include <atomic>
#include <map>
#include <mutex>

#include "core/Logger.h"
#include "engine/TranQueue.h"
#include "platform/Files.h"
#include "platform/KeyStore.h"

namespace {

constexpr char kJournalFileName[] = "ReversalJournal.dat";
constexpr char kKeyFileName[] = "ReversalJournal.key";

std::atomic<CLogWriter*> g_testLogger{nullptr};

// Guards the journal's opening and the ids of the reversals waiting in g_ReversalQueue. A
// reversal enters the queue and its id the map in one step under it, so the worker always
// finds the id of a reversal it takes out. Taken before g_ReversalQueue's lock, never after.
std::mutex& StateLock() {
  static std::mutex lock;
  return lock;
}
bool g_openTried = false;                // under StateLock
std::map<int, uint64_t>& WaitingIds() {  // reversal queue id -> journal id
  static std::map<int, uint64_t> ids;    // under StateLock
  return ids;
}

// The caller holds StateLock, which is not recursive, so Queue must call this and not
// EnsureJournalOpen. After a failed try, calls without retry return false at once, so the failure
// is not logged again for each reversal.
bool EnsureOpenLocked(bool retry) {
  CReversalJournal& journal = reversals::Journal();
  if (journal.IsOpen()) return true;
  if (g_openTried && !retry) return false;
  g_openTried = true;
  const SReversalJournalPaths paths = GetReversalJournalPaths();
  std::vector<std::string> notes;
  const bool opened = journal.Open(paths.journalFile, paths.keyFile, notes);
  for (const std::string& note : notes) WriteLog(reversals::Logger(), "%s", note.c_str());
  if (!opened)
    WriteLog(reversals::Logger(), "Reversal journal could not be opened - reversals are kept in memory only: %s",
             journal.LastError().c_str());
  return opened;
}

}  // namespace

CRequest MakeReversal(CRequest transaction) {
  const std::string hostRequest = transaction.m_HostData.strHostRequest;
  transaction.m_HostData.ClearReplyFields();
  transaction.m_HostData.strHostRequest = hostRequest;
  // A second attempt arrives with TRAN_REVERSAL already; copying that would lose the code of the
  // transaction being reversed.
  if (transaction.m_nTranCode != TRAN_REVERSAL) transaction.m_nReversedTranCode = transaction.m_nTranCode;
  transaction.m_nTranCode = TRAN_REVERSAL;
  transaction.m_nStatus = TRANSTATUS_NEW;
  transaction.m_nRequestState = REQSTATE_ACCEPTED;
  transaction.m_strTranCode = "Reversal";
  transaction.m_nReversalAttempts += 1;
  return transaction;
}

void AddReversal(CRequest transaction, const std::string& reason) {
  reversals::AddReversalTo(std::move(transaction), reason, 0);
}

std::string GetReversalKeyStoreFolder() {
  // The journal key sits beside the key container, in a folder only the owner can enter.
  std::string folder = platform::GetKeyStoreFolder();
  platform::CreatePrivateFolder(folder);
  return folder;
}

// Asking for the paths also has the key folder made, so that Open can write a new key file there.
SReversalJournalPaths GetReversalJournalPaths() {
  return SReversalJournalPaths{platform::ResolvePath(kJournalFileName),
                               platform::ResolvePath(GetReversalKeyStoreFolder() + "/" + kKeyFileName)};
}

namespace reversals {

CLogWriter* Logger() {
  CLogWriter* logger = g_testLogger.load();
  return logger != nullptr ? logger : GetLogger();
}

void SetLoggerForTest(CLogWriter* logger) { g_testLogger.store(logger); }

CReversalJournal& Journal() {
  static CReversalJournal journal;
  return journal;
}

bool EnsureJournalOpen(bool retry) {
  std::lock_guard<std::mutex> guard(StateLock());
  return EnsureOpenLocked(retry);
}

std::string LastFour(const std::string& account) {
  // Without the size test, a three-character account would make size() - 4 wrap round and substr
  // throw. "123456789" gives "XXX...6789".
  return "XXX..." + (account.size() > 4 ? account.substr(account.size() - 4) : account);
}

void AddReversalTo(CRequest transaction, const std::string& reason, uint64_t journalId) {
  CRequest reversal = MakeReversal(std::move(transaction));
  WriteLog(Logger(), "Adding Reversal (Attempt# %d) for this Transaction Acct:%s PurchAmt:%s -- because %s",
           static_cast<int>(reversal.m_nReversalAttempts), LastFour(reversal.m_strAcctNo).c_str(),
           reversal.m_strPurchaseAmount.c_str(), reason.c_str());
  Queue(reversal, journalId);
}

void Queue(CRequest& reversal, uint64_t journalId) {
  std::lock_guard<std::mutex> guard(StateLock());
  CReversalJournal& journal = Journal();
  if (EnsureOpenLocked(false)) {
    // Id 0 starts a chain, and Add sets journalId through its reference; another id keeps its
    // chain and replaces the record. A failed write is only logged, since the journal still holds
    // the entry in memory for its next rewrite.
    const bool written = journalId == 0 ? journal.Add(reversal, journalId) : journal.SetPending(journalId, reversal);
    if (!written) WriteLog(Logger(), "Reversal journal write failed: %s", journal.LastError().c_str());
  }
  // Comes before the map entry, which is keyed by the m_nQueueId the record has after this call.
  g_ReversalQueue.Add(reversal);
  if (journalId != 0) WaitingIds()[reversal.m_nQueueId] = journalId;
}

// The entry is erased as it is read, so a second call for the same waiting reversal returns 0.
uint64_t TakeJournalId(int reversalQueueId) {
  std::lock_guard<std::mutex> guard(StateLock());
  auto it = WaitingIds().find(reversalQueueId);
  if (it == WaitingIds().end()) return 0;
  const uint64_t id = it->second;
  WaitingIds().erase(it);
  return id;
}

std::set<uint64_t> WaitingJournalIds() {
  std::lock_guard<std::mutex> guard(StateLock());
  std::set<uint64_t> ids;
  for (const auto& [queueId, journalId] : WaitingIds()) ids.insert(journalId);
  return ids;
}

// Entries on disk stay, and g_openTried is cleared so that the next Queue tries to open the
// journal again. g_ReversalQueue is not emptied here.
void ResetForTest() {
  std::lock_guard<std::mutex> guard(StateLock());
  Journal().Close();
  WaitingIds().clear();
  g_openTried = false;
}

}  // namespace reversals
