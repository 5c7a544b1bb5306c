// Store format ("ReversalStore.db", SQLite 3, WAL journal, synchronous=FULL, secure_delete;
// the database and its -wal and -shm files mode 0600):
//
//   store_info(name TEXT PRIMARY KEY, value BLOB)
//     'format'     '1'
//     'key_check'  AES-256-GCM of "tessgate reversal store key check" under the store key,
//                  associated data "TGRVSTORE1 key check": tells a wrong key from damage
//     'opened'     the time of the last start (the write that shows the store can be written)
//   reversals(id INTEGER PRIMARY KEY AUTOINCREMENT, state TEXT, attempts INTEGER,
//             changed TEXT, record BLOB)
//     one row per unsettled reversal chain; ids are never handed out twice
//     state     'pending', 'queued' or 'in flight'
//     attempts  the attempt of the record: 1 for a chain's first reversal, 2 for its second
//     changed   UTC time of the row's last change
//     record    nonce (12) || AES-256-GCM ciphertext || tag (16) of the record's fields
//               (ReversalRecordCodec.h); associated data "TGRVSTORE1" || id (8 bytes LE) ||
//               state || attempts (4 bytes LE), so a row cannot be altered, moved to another
//               id or put in another state unnoticed
//   damaged_reversals(id, state, attempts, changed, record, found TEXT)
//     rows that did not open while the key-check row did, kept as found for support staff
//
// Every state change is one transaction; a settled chain's row is deleted (secure_delete
// overwrites its bytes), so no sealed card data outlives its reversal. Support staff can look
// without card data: sqlite3 ReversalStore.db "SELECT id, state, attempts, changed FROM reversals"
//
// The key: 32 random bytes in "ReversalStore.key" in the key store folder (mode 0600), made
// only for a new store (no key file, no key-check row). It is written as "ReversalStore.key.new"
// and renamed once the key-check row is committed; a start that finds the store's key-check
// row and only the ".new" file (the first start ended in between) puts the key in place. A
// missing or other key over an existing store refuses the start; it never replaces the key.
// A key file beside a store that is missing, empty or without its key-check row refuses the
// start too (the store lost what it held: emptied, or copied without its -wal file).
//
// "ReversalStore.db", "-wal" and "-shm" are one store: after a crash the last changes may live
// in the -wal file alone. A clean stop checkpoints the store, so the .db then holds it all.
//
// What a crash can still do: the lane session deletes a pending row right after the approved
// reply went out, so a crash between that send and the flushed delete leaves the row, and the
// next start reverses a sale the lane was told was approved. And while the disk refuses writes
// (the store is behind), a crash loses the changes not yet written: the next start sees the
// last written state, which may let an attempt sent during the episode be sent once more.
#include "engine/reversal/ReversalStore.h"

#include <algorithm>
#include <cerrno>

#include "engine/reversal/ReversalJournalImport.h"
#include "engine/reversal/ReversalRecordCodec.h"
#include "platform/Aead.h"
#include "platform/Files.h"
#include "platform/Tick.h"

namespace {

constexpr char kAadTag[] = "TGRVSTORE1";
constexpr char kKeyCheckText[] = "tessgate reversal store key check";
constexpr char kKeyCheckAad[] = "TGRVSTORE1 key check";
constexpr uint32_t kFirstBackoffMs = 1000;
constexpr uint32_t kMaxBackoffMs = 60000;

constexpr char kSchema[] =
    "CREATE TABLE IF NOT EXISTS store_info(name TEXT PRIMARY KEY, value BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS reversals(id INTEGER PRIMARY KEY AUTOINCREMENT, state TEXT NOT NULL,"
    " attempts INTEGER NOT NULL, changed TEXT NOT NULL, record BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS damaged_reversals(id INTEGER, state TEXT, attempts INTEGER, changed TEXT,"
    " record BLOB, found TEXT NOT NULL);";

std::optional<EReversalState> StateFromName(const std::string& name) {
  for (EReversalState s : {EReversalState::Pending, EReversalState::Queued, EReversalState::InFlight})
    if (name == ReversalStateName(s)) return s;
  return std::nullopt;
}

std::string RowAad(uint64_t id, EReversalState state, uint32_t attempts) {
  std::string aad = kAadTag;
  reversals::PutLE(aad, id, 8);
  aad += ReversalStateName(state);
  reversals::PutLE(aad, attempts, 4);
  return aad;
}

bool Same(const CRequest& a, const CRequest& b) {
  std::string x = reversals::EncodeRecordFields(a), y = reversals::EncodeRecordFields(b);
  const bool same = x == y;
  platform::AeadWipe(x);
  platform::AeadWipe(y);
  return same;
}

std::string Errno(int error) { return error == 0 ? std::string() : " (errno " + std::to_string(error) + ")"; }

// Where a first start keeps the new key until the store's key-check row is committed.
std::string NewKeyFile(const SReversalStorePaths& paths) { return paths.keyFile + ".new"; }

// How to start without the reversals of a store that cannot be used: the store's three files
// go aside (kept for support staff) and its key goes too, or the next start refuses a key
// without its store.
std::string StartWithoutText(const SReversalStorePaths& paths) {
  return "To start with no stored reversals, move " + paths.storeFile +
         " with its -wal and -shm files aside for support staff and remove the key file " + paths.keyFile + ".";
}

// The refusal of a store that lost what it held while its key is still there.
std::string LostStoreText(const SReversalStorePaths& paths, const std::string& how) {
  return "The reversal store " + paths.storeFile + " " + how + ", but its key " + paths.keyFile +
         " exists: the reversals the store held are not there (a store copied or put back without its -wal file "
         "loses them). Put back ReversalStore.db together with its -wal and -shm files; to start with no stored "
         "reversals, remove the key file too.";
}

}  // namespace

const char* ReversalStateName(EReversalState state) {
  switch (state) {
    case EReversalState::Pending:
      return "pending";
    case EReversalState::Queued:
      return "queued";
    case EReversalState::InFlight:
      return "in flight";
  }
  return "queued";
}

CReversalStore::CReversalStore(Reporter report) : m_report(std::move(report)) {}

CReversalStore::~CReversalStore() { Close(); }

bool CReversalStore::Open(const SReversalStorePaths& paths, std::vector<std::string>& notes, std::string* error) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_open) return true;
  if (OpenLocked(paths, notes, error)) return true;
  m_db.Close();
  platform::AeadWipe(m_key);
  return false;
}

bool CReversalStore::OpenLocked(const SReversalStorePaths& paths, std::vector<std::string>& notes, std::string* error) {
  m_storeFile = paths.storeFile;
  const std::string what = "The reversal store " + paths.storeFile;
  // The key is made together with the store's key-check row: a key file beside a store that is
  // missing or empty means the store lost what it held. It is refused before the store is
  // touched, so nothing is changed.
  const std::optional<uint64_t> storeSize = platform::GetFileSize(paths.storeFile);
  if ((!storeSize || *storeSize == 0) && platform::FileExists(paths.keyFile)) {
    *error = LostStoreText(paths, !storeSize ? "is missing" : "is empty");
    return false;
  }
  if (!m_db.Open(paths.storeFile, 0600)) {
    if (m_db.LastFailureWasRead()) {
      *error = what + " cannot be read: " + m_db.LastError() + ". Check the disk of the working folder. " +
               StartWithoutText(paths);
    } else {
      *error = what + " cannot be opened: " + m_db.LastError() +
               ". Make the working folder writable for the service user and free space on its disk.";
    }
    return false;
  }
  // The key-check row and whether there are rows, when the store has its tables. A store that
  // cannot be read is refused here, so that a read error never passes for a new store (which
  // would get a new key over the rows it could not see).
  std::string keyCheck;
  bool hasKeyCheck = false, hasRows = false;
  {
    const std::string unreadable = what + " cannot be read: ";
    platform::CSqliteStatement tables(m_db,
                                      "SELECT count(*) FROM sqlite_master WHERE name IN ('store_info', 'reversals')");
    if (!tables.Step()) {
      *error = unreadable + m_db.LastError() + ". " + StartWithoutText(paths);
      return false;
    }
    if (tables.Int(0) != 0) {
      platform::CSqliteStatement info(m_db, "SELECT value FROM store_info WHERE name='key_check'");
      if (info.Step()) {
        keyCheck = info.Bytes(0);
        hasKeyCheck = true;
      }
      platform::CSqliteStatement rows(m_db, "SELECT count(*) FROM reversals");
      hasRows = rows.Step() && rows.Int(0) > 0;
      if (info.Failed() || rows.Failed()) {
        *error = unreadable + m_db.LastError() + ". " + StartWithoutText(paths);
        return false;
      }
    }
  }

  int keyError = 0;
  std::optional<std::string> key = platform::ReadWholeFile(paths.keyFile, &keyError);
  if (!key && keyError == ENOENT && hasKeyCheck && !FinishNewKeyLocked(paths, keyCheck, notes, error)) return false;
  if (!key && keyError == ENOENT && hasKeyCheck && platform::FileExists(paths.keyFile))
    key = platform::ReadWholeFile(paths.keyFile, &keyError);
  if (!key && keyError != ENOENT) {
    *error = "The reversal store key " + paths.keyFile + " cannot be read" + Errno(keyError) +
             ". Check the key store folder (key_store_dir) and its owner.";
    return false;
  }
  if (key && key->size() != platform::kAeadKeyBytes) {
    platform::AeadWipe(*key);
    *error = "The reversal store key " + paths.keyFile + " is damaged (not " + std::to_string(platform::kAeadKeyBytes) +
             " bytes). Put back the key the store " + paths.storeFile + " was written with.";
    return false;
  }
  if (!key && (hasKeyCheck || hasRows)) {
    *error = what + " exists but its key " + paths.keyFile +
             " is missing. Put back the key file (check key_store_dir and the service user), or move " +
             paths.storeFile + " away to start without its reversals.";
    return false;
  }
  if (key) {
    m_key = std::move(*key);
    std::string plain;
    if (hasKeyCheck && (!platform::AeadOpen(m_key, keyCheck, kKeyCheckAad, plain) || plain != kKeyCheckText)) {
      *error = what + " does not open with the key " + paths.keyFile +
               " (another key, or another service user's key store). Put back the key file the store was "
               "written with. " +
               StartWithoutText(paths);
      return false;
    }
    if (!hasKeyCheck) {
      platform::AeadWipe(m_key);
      if (hasRows)
        *error = what + " has reversals but no key-check row, so its key " + paths.keyFile + " cannot be told right. " +
                 StartWithoutText(paths);
      else
        *error = LostStoreText(paths, "has no key-check row");
      return false;
    }
  }

  if (!hasKeyCheck) {
    // Only a store without a key file gets here: a new key for a new store.
    if (!platform::AeadRandomBytes(m_key, platform::kAeadKeyBytes)) {
      *error = "No random bytes for the reversal store key.";
      return false;
    }
    std::string sealed;
    if (!platform::AeadSeal(m_key, kKeyCheckText, kKeyCheckAad, sealed)) {
      *error = "The reversal store key check cannot be sealed.";
      return false;
    }
    // The new key is written under a temporary name and takes its own only once the key-check
    // row is committed, so that a crash in between never leaves a key without its store.
    const std::string newKeyFile = NewKeyFile(paths);
    int writeError = 0;
    if (!platform::ReplaceFileAtomically(newKeyFile, m_key, 0600, &writeError)) {
      *error = "The reversal store key " + newKeyFile + " cannot be written" + Errno(writeError) +
               ". Make the key store folder (key_store_dir) writable for the service user.";
      return false;
    }
    bool written = m_db.Begin() && m_db.Exec(kSchema);
    if (written) {
      platform::CSqliteStatement put(m_db, "INSERT OR REPLACE INTO store_info(name, value) VALUES('key_check', ?1)");
      put.Bind(1, sealed, true);
      platform::CSqliteStatement format(m_db, "INSERT OR REPLACE INTO store_info(name, value) VALUES('format', '1')");
      written = put.Run() && format.Run() && m_db.Commit();
    }
    if (!written) {
      m_db.Rollback();
      *error = what + " cannot be written: " + m_db.LastError() +
               ". Make the working folder writable for the service user and free space on its disk.";
      platform::DeleteFile(newKeyFile);
      return false;
    }
    if (!platform::RenameFile(newKeyFile, paths.keyFile, &writeError)) {
      *error = "The reversal store key " + newKeyFile + " cannot be renamed to " + paths.keyFile + Errno(writeError) +
               ". Make the key store folder (key_store_dir) writable for the service user.";
      return false;
    }
  }

  if (!LoadRowsLocked(notes, error)) return false;
  if (platform::FileExists(paths.journalFile) && !MoveJournalInLocked(paths, notes, error)) return false;

  // The write that shows the store can be written now.
  platform::CSqliteStatement opened(
      m_db, "INSERT OR REPLACE INTO store_info(name, value) VALUES('opened', strftime('%Y-%m-%d %H:%M:%S', 'now'))");
  if (!opened.Run()) {
    *error = what + " cannot be written: " + m_db.LastError() +
             ". Make the working folder writable for the service user and free space on its disk.";
    m_rows.clear();
    return false;
  }
  m_open = true;
  return true;
}

bool CReversalStore::FinishNewKeyLocked(const SReversalStorePaths& paths, const std::string& keyCheck,
                                        std::vector<std::string>& notes, std::string* error) {
  // A first start that committed its key-check row but ended before the key took its name:
  // the key under the temporary name is the store's when the key-check row opens with it.
  const std::string newKeyFile = NewKeyFile(paths);
  std::optional<std::string> key = platform::ReadWholeFile(newKeyFile);
  if (!key) return true;
  std::string plain;
  const bool fits = key->size() == platform::kAeadKeyBytes && platform::AeadOpen(*key, keyCheck, kKeyCheckAad, plain) &&
                    plain == kKeyCheckText;
  platform::AeadWipe(*key);
  if (!fits) return true;
  int renameError = 0;
  if (!platform::RenameFile(newKeyFile, paths.keyFile, &renameError)) {
    *error = "The reversal store key " + newKeyFile + " cannot be renamed to " + paths.keyFile + Errno(renameError) +
             ". Make the key store folder (key_store_dir) writable for the service user.";
    return false;
  }
  notes.push_back("Reversal store key " + paths.keyFile + " put in place from " + newKeyFile +
                  ", left there by a start that ended early");
  return true;
}

bool CReversalStore::LoadRowsLocked(std::vector<std::string>& notes, std::string* error) {
  std::vector<uint64_t> damaged;
  {
    platform::CSqliteStatement rows(m_db, "SELECT id, state, attempts, record FROM reversals ORDER BY id");
    while (rows.Step()) {
      const uint64_t id = static_cast<uint64_t>(rows.Int(0));
      const std::optional<EReversalState> state = StateFromName(rows.Bytes(1));
      const int64_t attempts = rows.Int(2);
      std::string plain;
      SRow row;
      row.id = id;
      row.fromEarlierRun = true;
      bool good =
          state && attempts >= 0 && attempts <= UINT32_MAX &&
          platform::AeadOpen(m_key, rows.Bytes(3), RowAad(id, *state, static_cast<uint32_t>(attempts)), plain) &&
          reversals::DecodeRecordFields(plain, 0, row.record) &&
          row.record.m_nReversalAttempts == static_cast<uint32_t>(attempts);
      platform::AeadWipe(plain);
      if (!good) {
        damaged.push_back(id);
        continue;
      }
      row.state = *state;
      m_rows[id] = std::move(row);
    }
    if (rows.Failed()) {
      *error = "The reversal store " + m_storeFile + " cannot be read: " + m_db.LastError() + ".";
      m_rows.clear();
      return false;
    }
  }
  platform::CSqliteStatement seq(m_db, "SELECT seq FROM sqlite_sequence WHERE name='reversals'");
  if (seq.Prepared() && seq.Step()) m_nextId = static_cast<uint64_t>(seq.Int(0)) + 1;
  if (!m_rows.empty() && m_rows.rbegin()->first >= m_nextId) m_nextId = m_rows.rbegin()->first + 1;
  if (!damaged.empty() && m_nextId <= damaged.back()) m_nextId = damaged.back() + 1;
  if (damaged.empty()) return true;

  bool moved = m_db.Begin();
  for (uint64_t id : damaged) {
    platform::CSqliteStatement aside(m_db,
                                     "INSERT INTO damaged_reversals(id, state, attempts, changed, record, found) "
                                     "SELECT id, state, attempts, changed, record, strftime('%Y-%m-%d %H:%M:%S', "
                                     "'now') FROM reversals WHERE id=?1");
    aside.Bind(1, static_cast<int64_t>(id));
    platform::CSqliteStatement drop(m_db, "DELETE FROM reversals WHERE id=?1");
    drop.Bind(1, static_cast<int64_t>(id));
    moved = moved && aside.Run() && drop.Run();
  }
  if (!moved || !m_db.Commit()) {
    m_db.Rollback();
    *error = "The reversal store " + m_storeFile + " cannot be written: " + m_db.LastError() +
             ". Make the working folder writable for the service user and free space on its disk.";
    m_rows.clear();
    return false;
  }
  for (uint64_t id : damaged)
    notes.push_back("Reversal store row " + std::to_string(id) +
                    " does not open - kept aside in the table damaged_reversals of " + m_storeFile);
  return true;
}

bool CReversalStore::MoveJournalInLocked(const SReversalStorePaths& paths, std::vector<std::string>& notes,
                                         std::string* error) {
  SJournalContents journal;
  std::string why;
  if (!ReadLandedJournal(paths.journalFile, paths.journalKeyFile, journal, &why)) {
    *error = "The reversal journal " + paths.journalFile + " cannot be moved into the reversal store: " + why +
             ". Put back the key file it was written with, or move " + paths.journalFile +
             " away to start without its reversals.";
    m_rows.clear();
    return false;
  }
  for (const std::string& note : journal.notes) notes.push_back(note);
  std::map<uint64_t, SRow> added;
  for (SJournalChain& chain : journal.chains) {
    SRow row;
    row.id = m_nextId + added.size();
    row.state = chain.inFlight ? EReversalState::InFlight : EReversalState::Queued;
    row.record = std::move(chain.record);
    row.fromEarlierRun = true;
    added[row.id] = std::move(row);
  }
  std::set<uint64_t> ids;
  for (auto& [id, row] : added) {
    m_rows[id] = row;
    ids.insert(id);
  }
  m_unwritten = ids;
  const bool written = m_db.Begin() && WriteLocked() && m_db.Commit();
  if (!written) {
    m_db.Rollback();
    *error = "The reversal store " + m_storeFile + " cannot be written: " + m_db.LastError() +
             ". Make the working folder writable for the service user and free space on its disk.";
    m_unwritten.clear();
    m_rows.clear();
    return false;
  }
  m_unwritten.clear();
  m_nextId += added.size();
  // The journal's reversals are in the store now; the journal goes, unless part of it could
  // not be read, in which case it is kept for support staff under another name.
  if (journal.damaged) {
    for (int n = 1;; ++n) {
      const std::string aside = paths.journalFile + ".damaged." + std::to_string(n);
      if (platform::FileExists(aside)) continue;
      std::optional<std::string> bytes = platform::ReadWholeFile(paths.journalFile);
      if (bytes && platform::ReplaceFileAtomically(aside, *bytes, 0600)) {
        notes.push_back("Reversal journal as found kept as " + aside);
        platform::DeleteFile(paths.journalFile);
      }
      if (bytes) platform::AeadWipe(*bytes);
      break;
    }
  } else {
    platform::DeleteFile(paths.journalFile);
    platform::DeleteFile(paths.journalKeyFile);
  }
  notes.push_back("Reversal journal " + paths.journalFile +
                  " moved into the reversal store: " + std::to_string(added.size()) + " unsettled reversals");
  return true;
}

size_t CReversalStore::Close() {
  std::lock_guard<std::mutex> guard(m_lock);
  size_t unwritten = 0;
  if (m_open) {
    if (!m_unwritten.empty()) ChangedLocked(0, true);
    unwritten = m_unwritten.size();
    if (unwritten == 0 && !m_db.Checkpoint() && m_report)
      m_report("Reversal store " + m_storeFile + " could not be checkpointed at the stop (" + m_db.LastError() +
               ") - its -wal file still holds part of it");
  }
  m_db.Close();
  m_open = false;
  platform::AeadWipe(m_key);
  m_rows.clear();
  m_unwritten.clear();
  m_behind = false;
  m_backoffMs = 0;
  m_nextId = 1;
  return unwritten;
}

bool CReversalStore::IsOpen() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_open;
}

bool CReversalStore::AddPending(const CRequest& reversal, uint64_t& id, std::string* error) {
  std::lock_guard<std::mutex> guard(m_lock);
  id = 0;
  if (!m_open) {
    *error = "the reversal store is not open";
    return false;
  }
  const uint64_t newId = m_nextId++;
  m_rows[newId] = SRow{newId, EReversalState::Pending, reversal, false};
  ChangedLocked(newId, true);
  if (m_unwritten.count(newId) != 0) {
    m_rows.erase(newId);
    m_unwritten.erase(newId);
    *error = "the reversal store cannot be written: " + m_db.LastError();
    return false;
  }
  id = newId;
  return true;
}

uint64_t CReversalStore::AddQueued(const CRequest& reversal) {
  std::lock_guard<std::mutex> guard(m_lock);
  const uint64_t id = m_nextId++;
  m_rows[id] = SRow{id, EReversalState::Queued, reversal, false};
  ChangedLocked(id);
  return id;
}

bool CReversalStore::SetQueued(uint64_t id, const CRequest& reversal) {
  std::lock_guard<std::mutex> guard(m_lock);
  auto it = m_rows.find(id);
  if (it == m_rows.end()) return false;
  if (it->second.state == EReversalState::Queued && Same(it->second.record, reversal)) return true;
  it->second.state = EReversalState::Queued;
  it->second.record = reversal;
  ChangedLocked(id);
  return true;
}

bool CReversalStore::SetInFlight(uint64_t id) {
  std::lock_guard<std::mutex> guard(m_lock);
  auto it = m_rows.find(id);
  if (it == m_rows.end()) return false;
  if (it->second.state == EReversalState::InFlight) return true;
  it->second.state = EReversalState::InFlight;
  ChangedLocked(id);
  return true;
}

bool CReversalStore::Remove(uint64_t id) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_rows.erase(id) == 0) return false;
  ChangedLocked(id);
  return true;
}

bool CReversalStore::RemovePending(uint64_t id) {
  std::lock_guard<std::mutex> guard(m_lock);
  auto it = m_rows.find(id);
  if (it == m_rows.end() || it->second.state != EReversalState::Pending) return false;
  m_rows.erase(it);
  ChangedLocked(id);
  return true;
}

std::optional<CReversalStore::SRow> CReversalStore::Find(uint64_t id) const {
  std::lock_guard<std::mutex> guard(m_lock);
  auto it = m_rows.find(id);
  if (it == m_rows.end()) return std::nullopt;
  return it->second;
}

std::vector<CReversalStore::SRow> CReversalStore::Rows() const {
  std::lock_guard<std::mutex> guard(m_lock);
  std::vector<SRow> out;
  for (const auto& [id, row] : m_rows) out.push_back(row);
  return out;
}

void CReversalStore::CatchUp() {
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_unwritten.empty()) ChangedLocked(0);
}

bool CReversalStore::Behind() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return !m_unwritten.empty();
}

void CReversalStore::ChangedLocked(uint64_t id, bool force) {
  if (!m_open) return;  // in memory only; the failed open was reported
  if (id != 0) m_unwritten.insert(id);
  const uint32_t now = platform::GetTickCount();
  if (m_behind && !force && platform::TickElapsed(m_lastTry, now) < m_backoffMs) return;
  m_lastTry = now;
  const bool written = m_db.Begin() && WriteLocked() && m_db.Commit();
  if (written) {
    const size_t count = m_unwritten.size();
    m_unwritten.clear();
    if (m_behind) {
      m_behind = false;
      m_backoffMs = 0;
      if (m_report)
        m_report("Reversal store " + m_storeFile + " written again - " + std::to_string(count) + " changes caught up");
    }
    return;
  }
  m_db.Rollback();
  if (!m_behind) {
    m_behind = true;
    m_backoffMs = kFirstBackoffMs;
    if (m_report)
      m_report("Reversal store " + m_storeFile + " cannot be written (" + m_db.LastError() +
               ") - reversals go on from memory and are written once the store can be written again");
  } else {
    m_backoffMs = std::min(m_backoffMs * 2, kMaxBackoffMs);
  }
}

bool CReversalStore::WriteLocked() {
  for (uint64_t id : m_unwritten) {
    auto it = m_rows.find(id);
    if (it == m_rows.end()) {
      platform::CSqliteStatement drop(m_db, "DELETE FROM reversals WHERE id=?1");
      drop.Bind(1, static_cast<int64_t>(id));
      if (!drop.Run()) return false;
      continue;
    }
    const SRow& row = it->second;
    std::string plain = reversals::EncodeRecordFields(row.record);
    std::string sealed;
    const bool ok = platform::AeadSeal(m_key, plain, RowAad(id, row.state, row.record.m_nReversalAttempts), sealed);
    platform::AeadWipe(plain);
    if (!ok) return false;
    platform::CSqliteStatement put(m_db,
                                   "INSERT OR REPLACE INTO reversals(id, state, attempts, changed, record) "
                                   "VALUES(?1, ?2, ?3, strftime('%Y-%m-%d %H:%M:%S', 'now'), ?4)");
    put.Bind(1, static_cast<int64_t>(id));
    put.Bind(2, ReversalStateName(row.state), false);
    put.Bind(3, static_cast<int64_t>(row.record.m_nReversalAttempts));
    put.Bind(4, sealed, true);
    if (!put.Run()) return false;
  }
  return true;
}
