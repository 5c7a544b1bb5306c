// CStanFile: the system trace audit number counter behind every Datawire transaction. The last
// number used lives in "DoraredIvir.dat" in the working folder, one line "%d" ending in CR CR LF
// (the text-mode form of "%d\r\n"); NextStan reads it, adds one (999999 is followed by 1),
// writes it back and hands it out, all under the object's lock. The file is replaced through a
// temporary file and a rename, so a crash leaves the old number or the new one, never nothing;
// where no temporary file can be made it is rewritten in place.
#pragma once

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
  std::mutex m_lock;  // guards m_nLastNumber and the file
  int m_nLastNumber = 0;
};

// The program's one STAN counter.
extern CStanFile g_StanFile;
