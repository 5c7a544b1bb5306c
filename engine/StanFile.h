// CStanFile: the system trace audit number counter behind every Datawire transaction. The last
// number used lives in "DoraredIvir.dat" in the working folder, one line "%d" ending in CR CR LF
// (the text-mode form of "%d\r\n"); NextStan reads it, adds one (999999 is followed by 1) and
// writes it back under the object's lock, then makes it durable before handing it out.
// The durability is shared: the line is rewritten in place (at most ten bytes at the file's
// start, so the disk holds the old line or the new one) and, outside the lock, one flush of the
// file covers every number written before it began; a thread whose number a finished flush
// already covers issues none, and while one flush runs, new numbers are taken and wait for the
// next. So after a kill -9 (the write is in the system's cache) or a power cut (the flush is on
// disk) the file holds at least every number handed out since the last wrap, and none of them
// is handed out again. A new file is made through a temporary file and a rename.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

inline constexpr char kStanFileName[] = "DoraredIvir.dat";

class CStanFile {
public:
  CStanFile() = default;
  virtual ~CStanFile() = default;
  CStanFile(const CStanFile&) = delete;
  CStanFile& operator=(const CStanFile&) = delete;

  // The next STAN. `errorText` is emptied, and when the file cannot be used it holds one
  // failure text and the result is the last number written in this run (0 when none yet).
  int NextStan(std::string& errorText);

protected:
  // Whether the file may be written where it stands (opened for appending). Tests replace it to
  // see a file the process may not write, which rights over every file (root) never show.
  virtual bool CanOpenForWriting();

private:
  // The read, add one and write of NextStan, under m_lock; errorText set on a failure.
  int TakeNumber(std::string& errorText);
  // Waits until a flush that began after write number `written` finished; false (errno in
  // *error) when the flush that covered it failed.
  bool WaitDurable(uint64_t written, int* error);

  std::mutex m_lock;  // guards m_nLastNumber and the file
  int m_nLastNumber = 0;
  std::atomic<uint64_t> m_writes{0};  // numbers written to the file so far, counted under m_lock

  std::mutex m_flushLock;  // guards the four below
  std::condition_variable m_flushDone;
  bool m_flushing = false;
  uint64_t m_durableWrites = 0;  // the writes a finished flush covered
  uint64_t m_failedWrites = 0;   // the writes the last failed flush covered, and its errno
  int m_flushError = 0;
};

// The program's one STAN counter.
extern CStanFile g_StanFile;
