// The program's one logger. Any thread calls WriteLog(GetLogger(), format, ...): the line is
// stamped with the local time and queued; the writer thread appends queued lines in batches to
// the day's file "CORVANE_LOGS\QVTmmddyyyy.log" (or its "_ALT" twin), dropping or cutting what
// must never be stored (the "Corvane" stream, key blocks, challenge answers, encrypted frames,
// the administrative TranType marker). Card data is masked by the callers before they log.
#pragma once

#include "core/ProgramIdentity.h"

#include <mutex>
#include <string>
#include <vector>

#include "platform/Event.h"
#include "platform/Files.h"
#include "platform/Thread.h"

// A thread-safe store of lines: pending lines under the lock, and the batch that only the
// writer thread touches.
class CLogQueue {
public:
  CLogQueue() = default;
  virtual ~CLogQueue() = default;
  CLogQueue(const CLogQueue&) = delete;
  CLogQueue& operator=(const CLogQueue&) = delete;

  virtual void AddLine(const std::string& line);
  // Moves every pending line, in order, to the end of the batch.
  void SwapQueue();

protected:
  std::mutex m_lock;  // guards m_pending (and the writer's stop flag)
  std::vector<std::string> m_pending;
  std::vector<std::string> m_writing;  // writer thread only
};

class CLogWriter : public CLogQueue {
public:
  // folder: the log folder, a Windows-form path resolved under the working folder. The writer
  // thread starts at once; if it cannot, the logger is stopped from the start.
  explicit CLogWriter(std::string folder = kLogFolderName);
  ~CLogWriter() override;

  // Queues a stamped line; false once stopping. The stop test and the append are one step
  // under the lock, so every accepted line is written by the last pass.
  bool Accept(std::string line);
  // Sets the stop event and waits for the writer thread to write what was queued and end.
  void Stop();
  bool IsStopping();

  const std::string& GetPrefix() const { return m_prefix; }
  // The day's main and fallback file names for the given local date.
  std::string MainFileName(int month, int day, int year) const;
  std::string FallbackFileName(int month, int day, int year) const;

private:
  void LogThreadProc();
  void WriteBatch();
  // The first time a day's file is opened: the log folder and the file lose any permission
  // beyond the owner's; the line that says so goes first into the batch.
  void RestrictModes(platform::CTextFile& file, const std::string& name);

  const std::string m_folder;
  const std::string m_prefix = "QVT";
  platform::CEvent m_newDataEvent{false};
  platform::CEvent m_stopEvent{true};
  bool m_stopping = false;  // under m_lock
  // How long the writer gathers lines after a batch before it takes the next one.
  static constexpr uint32_t kGatherMs = 1;
  bool m_writerGathering = false;  // under m_lock: the writer takes the next batch without a wake
  bool m_openFailing = false;      // writer thread only: neither file opened for the last batch
  std::string m_modesCheckedFor;   // writer thread only: the file whose modes were checked last
  platform::CThread m_writer;
};

// The process's logger, created (and its writer started) on the first call.
CLogWriter* GetLogger();
// Formats the message, prefixes "[%H:%M:%S]" and queues it; false when the logger is stopping.
// Text from elsewhere goes in as a "%s" argument, never as the format.
bool WriteLog(CLogWriter* logger, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The writer's cuts, applied to each line before it is written.
void MaskEncryptedMessage(std::string& line);
void StripAdministrativeTranType(std::string& line);
