// A test seam for the file calls of the working folder and the key store: a test installs a
// hook that is asked before each call and may make it fail with an errno of its choosing, so
// a full disk, a read-only folder, a failing fsync or an unreadable file can be shown where
// the real file system cannot be made to do it (the tests run as root). The product never
// installs a hook; without one every call goes straight to the system.
//
// The calls that ask, with the path of the file each acts on: ReadWholeFile (Open, Read),
// ReplaceFileAtomically (Create, Write and Sync of the temporary file "<path>.XXXXXX" (the
// X's as given to Create, replaced by then), Rename to the path), CTextFile::Open (Open, or
// Create for a mode that writes), CanWriteFolder (Create), OverwriteFile (Open, Write, Sync),
// OverwriteFileUnflushed (Open, Write), FlushFileData (Sync),
// CSqliteDb::Open (Create of a new database) and every file call of the SQLite databases
// (Open or Create, Read, Write, Sync, Delete; the -wal and -shm files by their own names).
#pragma once

#include <functional>
#include <string>

namespace platform {

enum class FileCall { Open, Create, Read, Write, Sync, Rename, Delete };

// errno to fail the call with, 0 to let it run.
using FileFaultHook = std::function<int(FileCall call, const std::string& path)>;

// Installs the hook (an empty one removes it). Not for production code.
void SetFileFaultHookForTest(FileFaultHook hook);

// What the hook says about the call (0 without a hook).
int InjectedFileFault(FileCall call, const std::string& path);

}  // namespace platform
