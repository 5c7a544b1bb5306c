// NextStan keeps the order of the original counter's steps (existence test, read, write) and
// their failure texts; the number is rewritten where it stands, as the counter always did, and
// made durable by a flush it shares with the numbers taken beside it.
#include "engine/StanFile.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <exception>

#include "platform/Files.h"

CStanFile g_StanFile;

namespace {

// A new file: made whole (flushed) when it can be, else written where it stands.
bool CreateStanFile(const std::string& content) {
  if (platform::ReplaceFileAtomically(kStanFileName, content, 0644)) return true;
  return platform::OverwriteFile(kStanFileName, content);
}

// "%d\r\n" as a text-mode stream writes it: the line feed becomes CR LF.
std::string StanLine(int number) { return std::to_string(number) + "\r\r\n"; }

// A decimal text-to-integer conversion of the leading number: white space skipped, one sign,
// digits up to the first other character, clamped to the 32-bit range, 0 without digits.
int LeadingNumber(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > static_cast<int64_t>(INT_MAX) + 1) break;
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

// The file-exception cause code for a failed write (none, generic, access denied, hard I/O,
// disk full), as the "Exception" failure text reports it.
int FileExceptionCause(int error) {
  switch (error) {
    case 0:
      return 0;
    case EACCES:
    case EPERM:
    case EROFS:
      return 5;
    case EIO:
      return 10;
    case ENOSPC:
    case EDQUOT:
      return 13;
    default:
      return 1;
  }
}

// The failure text of a write or flush that failed with the errno.
std::string ExceptionText(int error) {
  char text[96];
  std::snprintf(text, sizeof text, "Synchronized Stan File Exception [%d},[%d]...", FileExceptionCause(error), error);
  return text;
}

}  // namespace

int CStanFile::NextStan(std::string& errorText) {
  errorText.clear();
  uint64_t written = 0;
  int number = 0;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    const int taken = TakeNumber(errorText);
    if (!errorText.empty()) return taken;
    number = taken;
    written = m_writes.fetch_add(1, std::memory_order_acq_rel) + 1;
  }
  int error = 0;
  if (!WaitDurable(written, &error)) {
    errorText = ExceptionText(error);
    std::lock_guard<std::mutex> guard(m_lock);
    return m_nLastNumber;
  }
  return number;
}

bool CStanFile::WaitDurable(uint64_t written, int* error) {
  std::unique_lock<std::mutex> lock(m_flushLock);
  for (;;) {
    if (m_durableWrites >= written) return true;
    if (m_failedWrites >= written) {
      *error = m_flushError;
      return false;
    }
    if (m_flushing) {
      m_flushDone.wait(lock);
      continue;
    }
    // This thread flushes for every number written so far.
    m_flushing = true;
    const uint64_t covered = m_writes.load(std::memory_order_acquire);
    lock.unlock();
    int flushError = 0;
    const bool flushed = platform::FlushFileData(kStanFileName, &flushError);
    lock.lock();
    m_flushing = false;
    if (flushed) {
      if (covered > m_durableWrites) m_durableWrites = covered;
    } else {
      m_failedWrites = covered;
      m_flushError = flushError;
    }
    m_flushDone.notify_all();
  }
}

int CStanFile::TakeNumber(std::string& errorText) {
  try {
    if (!platform::FileExists(kStanFileName) && !CreateStanFile(StanLine(0))) {
      errorText = "Synchronized Stan File Does Not Exist and Creation Failed...";
      return m_nLastNumber;
    }
    const std::optional<std::string> content = platform::ReadWholeFile(kStanFileName);
    if (!content) {
      errorText = "Synchronized Stan File Exists but could not be opened for reading...";
      return m_nLastNumber;
    }
    if (content->empty()) {
      errorText = "Could Not Read From Synchronized Stan File...";
      return m_nLastNumber;
    }
    const std::string firstLine = content->substr(0, content->find('\n'));
    int number = static_cast<int>(static_cast<uint32_t>(static_cast<int64_t>(LeadingNumber(firstLine)) + 1));
    if (static_cast<uint32_t>(number) > 999999u) number = 1;

    // The file must be writable where it stands (a read-only file keeps its number), and then
    // it is rewritten.
    if (!CanOpenForWriting()) {
      errorText = "Synchronized Stan File could not be opened for writing...";
      return m_nLastNumber;
    }
    int error = 0;
    if (!platform::OverwriteFileUnflushed(kStanFileName, StanLine(number), &error)) {
      errorText = ExceptionText(error);
      return m_nLastNumber;
    }
    m_nLastNumber = number;
    return number;
  } catch (const std::exception&) {
    errorText = "Synchronized Stan File Unknown Exception...";
    return m_nLastNumber;
  }
}

bool CStanFile::CanOpenForWriting() {
  platform::CTextFile probe;
  return probe.Open(kStanFileName, platform::CTextFile::Mode::Append);
}
