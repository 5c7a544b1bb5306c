// The fault seam for SQLite is a VFS that wraps the system's default one: every call goes to
// the real VFS unless the installed hook names an errno for it, in which case the call fails
// with the SQLite code the real VFS returns for that errno (SQLITE_FULL for a full disk,
// SQLITE_CANTOPEN for an open, SQLITE_IOERR_* for the rest). Every database is opened through
// it, so a hook installed later reaches a connection already open; without a hook it only
// passes the calls on.
#include "platform/SqliteDb.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/FileFaults.h"
#include "platform/Files.h"

namespace platform {

namespace {

constexpr char kFaultVfsName[] = "tessgate-faults";

// SQLite allocates this and hands it around as a sqlite3_file pointer, so base must stay the first
// member for the casts to hold. The path is kept because later calls on an open file carry no
// name.
struct SFaultFile {
  sqlite3_file base;
  sqlite3_file* real;  // follows this struct in the same allocation
  char path[512];
};

sqlite3_vfs* RealVfs(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }
sqlite3_file* Real(sqlite3_file* file) { return reinterpret_cast<SFaultFile*>(file)->real; }
int Fault(FileCall call, sqlite3_file* file) {
  return InjectedFileFault(call, reinterpret_cast<SFaultFile*>(file)->path);
}

// Picks the SQLite code for an injected write errno: ENOSPC gives SQLITE_FULL and EROFS gives
// SQLITE_READONLY, while EIO falls through to the ioCode of the calling operation.
int WriteFailure(int error, int ioCode) {
  if (error == ENOSPC || error == EDQUOT) return SQLITE_FULL;
  if (error == EROFS || error == EACCES || error == EPERM) return SQLITE_READONLY;
  return ioCode;
}

// The real file has no methods if its open failed early, hence the null test. Clearing them
// afterwards marks it closed.
int FaultClose(sqlite3_file* f) {
  sqlite3_file* real = Real(f);
  const int rc = real->pMethods != nullptr ? real->pMethods->xClose(real) : SQLITE_OK;
  real->pMethods = nullptr;
  return rc;
}
int FaultRead(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
  // A plain read error, not a short read, which SQLite can take for the end of the file.
  // NoteFailure counts it as a read failure.
  if (Fault(FileCall::Read, f) != 0) return SQLITE_IOERR_READ;
  return Real(f)->pMethods->xRead(Real(f), buffer, amount, offset);
}
int FaultWrite(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
  if (const int e = Fault(FileCall::Write, f)) return WriteFailure(e, SQLITE_IOERR_WRITE);
  return Real(f)->pMethods->xWrite(Real(f), buffer, amount, offset);
}
int FaultTruncate(sqlite3_file* f, sqlite3_int64 size) {
  // The hook sees a truncation as a Write; only the fallback code differs from FaultWrite.
  if (const int e = Fault(FileCall::Write, f)) return WriteFailure(e, SQLITE_IOERR_TRUNCATE);
  return Real(f)->pMethods->xTruncate(Real(f), size);
}
int FaultSync(sqlite3_file* f, int flags) {
  if (Fault(FileCall::Sync, f) != 0) return SQLITE_IOERR_FSYNC;
  return Real(f)->pMethods->xSync(Real(f), flags);
}
// Size, locking, control and shared-memory calls ask no hook and go straight to the real file.
int FaultFileSize(sqlite3_file* f, sqlite3_int64* size) { return Real(f)->pMethods->xFileSize(Real(f), size); }
int FaultLock(sqlite3_file* f, int level) { return Real(f)->pMethods->xLock(Real(f), level); }
int FaultUnlock(sqlite3_file* f, int level) { return Real(f)->pMethods->xUnlock(Real(f), level); }
int FaultCheckReserved(sqlite3_file* f, int* out) { return Real(f)->pMethods->xCheckReservedLock(Real(f), out); }
int FaultFileControl(sqlite3_file* f, int op, void* arg) { return Real(f)->pMethods->xFileControl(Real(f), op, arg); }
int FaultSectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
int FaultDevice(sqlite3_file* f) { return Real(f)->pMethods->xDeviceCharacteristics(Real(f)); }
int FaultShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return Real(f)->pMethods->xShmMap(Real(f), region, size, extend, out);
}
int FaultShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags);
}
void FaultShmBarrier(sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); }
int FaultShmUnmap(sqlite3_file* f, int deleteFlag) { return Real(f)->pMethods->xShmUnmap(Real(f), deleteFlag); }

// Version 2 includes the shared-memory methods that WAL mode uses. The two null slots belong to
// version 3 (memory-mapped reads), which SQLite does not call at this version.
const sqlite3_io_methods kFaultMethods = {2,
                                          FaultClose,
                                          FaultRead,
                                          FaultWrite,
                                          FaultTruncate,
                                          FaultSync,
                                          FaultFileSize,
                                          FaultLock,
                                          FaultUnlock,
                                          FaultCheckReserved,
                                          FaultFileControl,
                                          FaultSectorSize,
                                          FaultDevice,
                                          FaultShmMap,
                                          FaultShmLock,
                                          FaultShmBarrier,
                                          FaultShmUnmap,
                                          nullptr,
                                          nullptr};

int FaultOpen(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  SFaultFile* shim = reinterpret_cast<SFaultFile*>(file);
  // SQLite calls xClose only on a file whose methods are set, so an injected failure below leaves
  // it nothing to close.
  shim->base.pMethods = nullptr;
  // The real file starts right behind the shim: with 8-byte pointers that is 8 + 8 + 512 = 528
  // bytes in, still aligned to 8. FaultVfsName reserves the room through szOsFile.
  shim->real = reinterpret_cast<sqlite3_file*>(shim + 1);
  shim->real->pMethods = nullptr;
  std::snprintf(shim->path, sizeof shim->path, "%s", name != nullptr ? name : "");
  // This goes by the flag, so a file opened with SQLITE_OPEN_CREATE counts as Create even when it
  // already exists.
  const FileCall call = (flags & SQLITE_OPEN_CREATE) != 0 ? FileCall::Create : FileCall::Open;
  if (InjectedFileFault(call, shim->path) != 0) return SQLITE_CANTOPEN;
  // The real VFS gets SQLite's own name pointer, since the copy in path is cut at 511 characters.
  const int rc = RealVfs(vfs)->xOpen(RealVfs(vfs), name, shim->real, flags, outFlags);
  // Tested on the methods rather than rc, because a failed xOpen may still set them, and SQLite
  // then expects to call xClose.
  if (shim->real->pMethods != nullptr) shim->base.pMethods = &kFaultMethods;
  return rc;
}
int FaultDelete(sqlite3_vfs* vfs, const char* name, int syncDir) {
  if (InjectedFileFault(FileCall::Delete, name) != 0) return SQLITE_IOERR_DELETE;
  return RealVfs(vfs)->xDelete(RealVfs(vfs), name, syncDir);
}
// The remaining calls only forward. The first argument must be the real VFS, not this one, because
// it looks for its own data there.
int FaultAccess(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  return RealVfs(vfs)->xAccess(RealVfs(vfs), name, flags, out);
}
int FaultFullPathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  return RealVfs(vfs)->xFullPathname(RealVfs(vfs), name, size, out);
}
void* FaultDlOpen(sqlite3_vfs* vfs, const char* name) { return RealVfs(vfs)->xDlOpen(RealVfs(vfs), name); }
void FaultDlError(sqlite3_vfs* vfs, int size, char* out) { RealVfs(vfs)->xDlError(RealVfs(vfs), size, out); }
void (*FaultDlSym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
  return RealVfs(vfs)->xDlSym(RealVfs(vfs), handle, symbol);
}
void FaultDlClose(sqlite3_vfs* vfs, void* handle) { RealVfs(vfs)->xDlClose(RealVfs(vfs), handle); }
int FaultRandomness(sqlite3_vfs* vfs, int size, char* out) {
  return RealVfs(vfs)->xRandomness(RealVfs(vfs), size, out);
}
int FaultSleep(sqlite3_vfs* vfs, int micros) { return RealVfs(vfs)->xSleep(RealVfs(vfs), micros); }
int FaultCurrentTime(sqlite3_vfs* vfs, double* out) { return RealVfs(vfs)->xCurrentTime(RealVfs(vfs), out); }
int FaultGetLastError(sqlite3_vfs* vfs, int size, char* out) {
  return RealVfs(vfs)->xGetLastError(RealVfs(vfs), size, out);
}
int FaultCurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  return RealVfs(vfs)->xCurrentTimeInt64(RealVfs(vfs), out);
}

// The fault VFS, registered (not as the default) on first use and kept for the process.
const char* FaultVfsName() {
  static std::once_flag once;
  // SQLite keeps the pointer it is given at registration, so the structure has to be static.
  static sqlite3_vfs vfs{};
  std::call_once(once, [] {
    sqlite3_initialize();
    sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
    vfs.iVersion = 2;
    // SQLite allocates this many bytes for each open file: the shim plus whatever the real VFS
    // needs behind it.
    vfs.szOsFile = static_cast<int>(sizeof(SFaultFile)) + real->szOsFile;
    vfs.mxPathname = real->mxPathname;
    vfs.zName = kFaultVfsName;
    vfs.pAppData = real;
    vfs.xOpen = FaultOpen;
    vfs.xDelete = FaultDelete;
    vfs.xAccess = FaultAccess;
    vfs.xFullPathname = FaultFullPathname;
    vfs.xDlOpen = FaultDlOpen;
    vfs.xDlError = FaultDlError;
    vfs.xDlSym = FaultDlSym;
    vfs.xDlClose = FaultDlClose;
    vfs.xRandomness = FaultRandomness;
    vfs.xSleep = FaultSleep;
    vfs.xCurrentTime = FaultCurrentTime;
    vfs.xGetLastError = FaultGetLastError;
    vfs.xCurrentTimeInt64 = FaultCurrentTimeInt64;
    sqlite3_vfs_register(&vfs, 0);
  });
  return kFaultVfsName;
}

// Gives an existing file the mode (the companions of a database made by an earlier run).
void KeepMode(const std::string& path, mode_t mode) {
  struct stat st {};
  // The mask drops the file type bits: 0100644 becomes 0644, which differs from 0600 and leads to
  // a chmod. A missing file is skipped.
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 07777) != mode) ::chmod(path.c_str(), mode);
}

}  // namespace

CSqliteDb::~CSqliteDb() { Close(); }

// Call this right after the failing SQLite call, before another call on the connection replaces
// its error state.
void CSqliteDb::NoteFailure(const char* what) {
  m_lastErrno = m_db != nullptr ? sqlite3_system_errno(m_db) : 0;
  const int code = m_db != nullptr ? sqlite3_extended_errcode(m_db) : 0;
  // Read errors are compared by their extended code, since the primary I/O code covers writes too.
  // For damage the low byte is enough: 267 (a damaged virtual table) & 0xFF is 11, SQLITE_CORRUPT.
  m_lastWasRead = code == SQLITE_IOERR_READ || code == SQLITE_IOERR_SHORT_READ || (code & 0xFF) == SQLITE_CORRUPT ||
                  (code & 0xFF) == SQLITE_NOTADB;
  // Gives, for example, "checkpoint: database is locked (code 5)", with the errno text inside the
  // brackets when there is one.
  m_lastError = std::string(what) + ": " + (m_db != nullptr ? sqlite3_errmsg(m_db) : "no database") + " (code " +
                std::to_string(m_db != nullptr ? sqlite3_extended_errcode(m_db) : 0) +
                (m_lastErrno != 0 ? ", " + std::string(std::strerror(m_lastErrno)) : std::string()) + ")";
}

bool CSqliteDb::Open(const std::string& path, mode_t mode) {
  Close();
  m_path = ResolvePath(path);
  m_mode = mode;
  m_lastError.clear();
  m_lastErrno = 0;
  m_lastWasRead = false;
  // Made here first, so that the database and the companions SQLite makes from its mode are
  // private from the start.
  struct stat st {};
  if (::stat(m_path.c_str(), &st) != 0) {
    // The open below bypasses the fault VFS, so the hook is asked here directly.
    int error = InjectedFileFault(FileCall::Create, m_path);
    int fd = -1;
    if (error == 0) {
      // O_EXCL with EEXIST accepted covers another process creating the file after the stat. The
      // new file is empty, which SQLite takes as a new database.
      fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
      if (fd < 0 && errno != EEXIST) error = errno;
    }
    if (fd >= 0) ::close(fd);
    if (error != 0) {
      m_lastErrno = error;
      m_lastError = "cannot create " + m_path + ": " + std::strerror(error);
      return false;
    }
  }
  // The umask can strip bits at creation: 0660 under umask 022 gives 0640, and this restores 0660.
  // It runs before SQLite derives the companions' mode from the database file.
  for (const char* suffix : {"", "-wal", "-shm"}) KeepMode(m_path + suffix, mode);
  // No create flag, since the file exists by now. NOMUTEX leaves out the connection's own lock, so
  // it depends on the owner's serialising. Even a failed open can return a handle, which
  // NoteFailure reads and Close frees.
  const int rc = sqlite3_open_v2(m_path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, FaultVfsName());
  if (rc != SQLITE_OK) {
    NoteFailure(("cannot open " + m_path).c_str());
    Close();
    return false;
  }
  sqlite3_extended_result_codes(m_db, 1);
  // Waits up to five seconds for a lock held by another connection before reporting SQLITE_BUSY.
  sqlite3_busy_timeout(m_db, 5000);
  CSqliteStatement wal(*this, "PRAGMA journal_mode=WAL");
  if (!wal.Step() || wal.Bytes(0) != "wal") {
    if (m_lastError.empty()) m_lastError = "cannot switch " + m_path + " to WAL mode";
    Close();
    return false;
  }
  // These are set on each open because synchronous belongs to the connection, unlike WAL mode,
  // which is stored in the file.
  if (!Exec("PRAGMA synchronous=FULL") || !Exec("PRAGMA secure_delete=ON")) {
    Close();
    return false;
  }
  return true;
}

void CSqliteDb::Close() {
  if (m_db != nullptr) {
    // The v2 close tolerates unfinalized statements and frees the connection with the last of
    // them. Open relies on this when it closes while its wal statement is still alive.
    sqlite3_close_v2(m_db);
    m_db = nullptr;
  }
}

// Accepts several statements separated by semicolons and stops at the first failure. Rows are
// discarded, and the SQL text becomes the start of LastError.
bool CSqliteDb::Exec(const char* sql) {
  if (m_db == nullptr) {
    m_lastError = "database not open";
    return false;
  }
  if (sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    NoteFailure(sql);
    return false;
  }
  return true;
}

bool CSqliteDb::Checkpoint() {
  if (m_db == nullptr) {
    m_lastError = "database not open";
    return false;
  }
  int logFrames = 0, copiedFrames = 0;
  // TRUNCATE waits for other readers and writers through the busy time-out and fails if they stay.
  // Call it outside a write transaction, which would make it fail as locked.
  if (sqlite3_wal_checkpoint_v2(m_db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &logFrames, &copiedFrames) != SQLITE_OK) {
    NoteFailure("checkpoint");
    return false;
  }
  return true;
}

void CSqliteDb::Rollback() {
  // Autocommit is off only inside a transaction. SQLite may already have rolled back after an
  // error such as a full disk. The result is not noted, so LastError keeps the failure that led
  // here.
  if (m_db != nullptr && sqlite3_get_autocommit(m_db) == 0) sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
}

// Does not throw: a failed prepare sets m_failed, after which Bind does nothing and Step and Run
// return false. Callers can therefore bind freely and check once at the end. The connection object
// must outlive the statement, which keeps a reference to it.
CSqliteStatement::CSqliteStatement(CSqliteDb& db, const char* sql) : m_db(db) {
  if (db.Handle() == nullptr || sqlite3_prepare_v2(db.Handle(), sql, -1, &m_stmt, nullptr) != SQLITE_OK) {
    db.NoteFailure(sql);
    m_stmt = nullptr;
    m_failed = true;
  }
}

CSqliteStatement::~CSqliteStatement() { sqlite3_finalize(m_stmt); }

void CSqliteStatement::Bind(int index, int64_t value) {
  if (m_stmt != nullptr) sqlite3_bind_int64(m_stmt, index, value);
}

void CSqliteStatement::Bind(int index, const std::string& bytes, bool blob) {
  if (m_stmt == nullptr) return;
  if (blob)
    sqlite3_bind_blob64(m_stmt, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
  else
    sqlite3_bind_text64(m_stmt, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// Stop at the first false: stepping again after the end would run the statement anew.
bool CSqliteStatement::Step() {
  if (m_stmt == nullptr) return false;
  const int rc = sqlite3_step(m_stmt);
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) {
    m_failed = true;
    m_db.NoteFailure(sqlite3_sql(m_stmt));
  }
  return false;
}

bool CSqliteStatement::Run() {
  while (Step()) {
  }
  // m_failed is never cleared, so this also reports a failed prepare, where the loop ends at once.
  return !m_failed;
}

// Needs a current row from Step; columns count from 0, unlike parameters. NULL reads as 0.
int64_t CSqliteStatement::Int(int column) const { return sqlite3_column_int64(m_stmt, column); }

std::string CSqliteStatement::Bytes(int column) const {
  // The blob is fetched before its size, so that any conversion happens first and the size matches
  // the pointer. NULL and a zero-length value both come back as an empty string.
  const void* data = sqlite3_column_blob(m_stmt, column);
  const int size = sqlite3_column_bytes(m_stmt, column);
  return data != nullptr && size > 0 ? std::string(static_cast<const char*>(data), static_cast<size_t>(size))
                                     : std::string();
}

}  // namespace platform
