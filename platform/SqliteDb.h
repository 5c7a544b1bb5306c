// A small doorway to SQLite for the files that must survive a crash row by row: one
// connection (CSqliteDb) and its prepared statements (CSqliteStatement). A database opened
// here runs in WAL mode with full synchronous commits, so a committed transaction is on the
// disk when Commit returns and a crash leaves the last committed state. The database file and
// its "-wal" and "-shm" companions are kept at the mode given to Open (SQLite gives the
// companions the database file's mode when it makes them).
//
// Not thread-safe: the owner serialises every use of a connection and its statements.
// The file calls go through the test seam of platform/FileFaults.h while a hook is installed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace platform {

class CSqliteDb {
public:
  CSqliteDb() = default;
  ~CSqliteDb();
  CSqliteDb(const CSqliteDb&) = delete;
  CSqliteDb& operator=(const CSqliteDb&) = delete;

  // Opens the database at the resolved path, creating it (with `mode`) when missing, and sets
  // WAL mode and full synchronous commits. False with the reason in LastError.
  bool Open(const std::string& path, mode_t mode);
  void Close();
  bool IsOpen() const { return m_db != nullptr; }

  // Runs statements without results. False with the reason in LastError.
  bool Exec(const char* sql);
  bool Begin() { return Exec("BEGIN IMMEDIATE"); }
  bool Commit() { return Exec("COMMIT"); }
  // Undoes an open transaction (harmless without one).
  void Rollback();
  // Copies every committed change from the -wal file into the database file and empties the
  // -wal file, so the database file alone holds the data. False (reason in LastError) when
  // it could not be done in full.
  bool Checkpoint();

  // The last failure: SQLite's text, its code and the system's errno when there is one.
  const std::string& LastError() const { return m_lastError; }
  // The system errno of the last failure (0 when SQLite saw none).
  int LastSystemError() const { return m_lastErrno; }
  // The last failure was a file that could not be read, or did not read as a database (an I/O
  // error on a read, damage, not a database), rather than one that could not be written.
  bool LastFailureWasRead() const { return m_lastWasRead; }
  void NoteFailure(const char* what);

  sqlite3* Handle() { return m_db; }

private:
  sqlite3* m_db = nullptr;
  std::string m_path;
  mode_t m_mode = 0600;
  std::string m_lastError;
  int m_lastErrno = 0;
  bool m_lastWasRead = false;
};

class CSqliteStatement {
public:
  CSqliteStatement(CSqliteDb& db, const char* sql);
  ~CSqliteStatement();
  CSqliteStatement(const CSqliteStatement&) = delete;
  CSqliteStatement& operator=(const CSqliteStatement&) = delete;

  bool Prepared() const { return m_stmt != nullptr; }
  // Parameters count from 1.
  void Bind(int index, int64_t value);
  void Bind(int index, const std::string& bytes, bool blob);
  // True with a row to read; false at the end or on failure (Failed tells them apart; the
  // connection's LastError holds the reason).
  bool Step();
  bool Failed() const { return m_failed; }
  // Runs a statement without results to its end; false on failure.
  bool Run();
  int64_t Int(int column) const;
  std::string Bytes(int column) const;

private:
  CSqliteDb& m_db;
  sqlite3_stmt* m_stmt = nullptr;
  bool m_failed = false;
};

}  // namespace platform
