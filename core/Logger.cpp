// The writer thread wakes on new data or on stop, takes all pending lines in one swap, opens
// the day's file once for the batch, writes each line (masked) followed by the separator, and
// closes the file. When neither file can be opened the batch is dropped and the system runs on;
// standard error gets one line for each such episode (the first batch that fails after one that
// was written, or the first of all), so a log that is not being kept does not go unnoticed. The
// log folder and the day's file are made the owner's alone (0700, 0600) when the file is first
// opened, with one log line when a mode had to be changed.
// While lines keep coming the writer does not sleep until the next one wakes it: after a batch
// it gathers for a millisecond and takes what came, so a busy server pays for one wake and one
// open per millisecond instead of one per line; the first line after a quiet spell still wakes
// it at once.
#include "core/Logger.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/Clock.h"
#include "platform/Files.h"

void CLogQueue::AddLine(const std::string& line) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_pending.push_back(line);
}

void CLogQueue::SwapQueue() {
  std::lock_guard<std::mutex> guard(m_lock);
  for (auto& line : m_pending) m_writing.push_back(std::move(line));
  m_pending.clear();
}

CLogWriter::CLogWriter(std::string folder) : m_folder(std::move(folder)) {
  if (!m_writer.Start([this] { LogThreadProc(); })) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_stopping = true;
    m_stopEvent.Set();
  }
}

CLogWriter::~CLogWriter() { Stop(); }

bool CLogWriter::Accept(std::string line) {
  bool first = false;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_stopping) return false;
    first = m_pending.empty() && !m_writerGathering;
    m_pending.push_back(std::move(line));
  }
  // The writer takes every pending line in one swap, so only the line that finds the queue
  // empty and the writer asleep needs to wake it; the lines after it ride on the same wake.
  if (first) m_newDataEvent.Set();
  return true;
}

void CLogWriter::Stop() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_stopping = true;
  }
  m_stopEvent.Set();
  m_writer.Join();
}

bool CLogWriter::IsStopping() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_stopping;
}

std::string CLogWriter::MainFileName(int month, int day, int year) const {
  char name[64];
  std::snprintf(name, sizeof name, "%02d%02d%04d.log", month, day, year);
  return m_folder + "\\" + m_prefix + name;
}

std::string CLogWriter::FallbackFileName(int month, int day, int year) const {
  char name[64];
  std::snprintf(name, sizeof name, "%02d%02d%04d_ALT.log", month, day, year);
  return m_folder + "\\" + m_prefix + name;
}

void CLogWriter::LogThreadProc() {
  bool gathering = false;
  for (;;) {
    bool lastPass = false;
    if (gathering) {
      // Lines came in the last pass: more are likely, so they gather for a moment (or until
      // the stop) and go to the file together, instead of each waking the writer.
      lastPass = m_stopEvent.Wait(kGatherMs) == platform::WAIT_OBJECT_0;
    } else {
      // New data is listed first, so a wake with both set writes before it ends.
      const int wake = platform::WaitForAny({&m_newDataEvent, &m_stopEvent});
      lastPass = wake == platform::WAIT_OBJECT_0 + 1;
    }
    {
      std::lock_guard<std::mutex> guard(m_lock);
      for (auto& line : m_pending) m_writing.push_back(std::move(line));
      m_pending.clear();
      // A pass that found nothing lets the writer sleep until the next line wakes it.
      gathering = m_writerGathering = !m_writing.empty();
    }
    if (!m_writing.empty()) WriteBatch();
    m_writing.clear();
    if (lastPass) return;
  }
}

void CLogWriter::WriteBatch() {
  const platform::SystemTime today = platform::GetLocalTimeFields();
  platform::CTextFile file;
  // The day's files hold masked card data, amounts and merchant ids: readable by the owner only.
  constexpr auto kAppend = platform::CTextFile::Mode::Append;
  std::string name = MainFileName(today.month, today.day, today.year);
  if (!file.Open(name, kAppend, platform::kOwnerOnlyFileMode)) {
    const int mainError = file.LastError();
    const std::string mainName = name;
    name = FallbackFileName(today.month, today.day, today.year);
    if (!file.Open(name, kAppend, platform::kOwnerOnlyFileMode)) {
      if (!m_openFailing)
        std::fprintf(stderr, "The log file %s cannot be opened (%s) - log lines are lost until it can be\n",
                     platform::ResolvePath(mainName).c_str(), std::strerror(mainError));
      m_openFailing = true;
      return;
    }
  }
  m_openFailing = false;
  RestrictModes(file, name);
  for (std::string& line : m_writing) {
    if (line.find("TStream=Corvane") != std::string::npos) continue;
    MaskEncryptedMessage(line);
    StripAdministrativeTranType(line);
    if (!file.WriteString(line + "\n----------\n")) break;
  }
  file.Close();
}

void CLogWriter::RestrictModes(platform::CTextFile& file, const std::string& name) {
  if (name == m_modesCheckedFor) return;
  m_modesCheckedFor = name;
  const auto octal = [](mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
    return std::string(text);
  };
  std::string changed;
  mode_t before = 0;
  if (platform::RestrictMode(m_folder, platform::kOwnerOnlyFolderMode, &before))
    changed = "the log folder " + m_folder + " from " + octal(before) + " to " + octal(platform::kOwnerOnlyFolderMode);
  if (file.RestrictMode(platform::kOwnerOnlyFileMode, &before))
    changed += (changed.empty() ? "" : ", ") + std::string("the log file ") + name + " from " + octal(before) + " to " +
               octal(platform::kOwnerOnlyFileMode);
  if (changed.empty()) return;
  m_writing.insert(m_writing.begin(),
                   platform::FormatLocal(platform::NowInstant(), "[%H:%M:%S]") + "Made the owner's alone: " + changed);
}

CLogWriter* GetLogger() {
  static CLogWriter logger;
  return &logger;
}

namespace {
// "[%H:%M:%S]" of the local time now. The text changes once a second, so each thread keeps the
// last one it made with the second it stands for.
const std::string& LocalTimeStamp() {
  thread_local int64_t stampedSecond = -1;
  thread_local std::string stamp;
  const platform::UnixInstant now = platform::NowInstant();
  const int64_t second = now.seconds;
  if (second != stampedSecond) {
    stamp = platform::FormatLocal(now, "[%H:%M:%S]");
    stampedSecond = second;
  }
  return stamp;
}
}  // namespace

bool WriteLog(CLogWriter* logger, const char* format, ...) {
  if (logger == nullptr || logger->IsStopping()) return false;
  // The stamp, then the message formatted straight after it: one pass for the usual line, a
  // second only for a message longer than the buffer.
  std::string line = LocalTimeStamp();
  const size_t stampLength = line.size();
  char buffer[2048];
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int needed = std::vsnprintf(buffer, sizeof buffer, format, copy);
  va_end(copy);
  if (needed > 0 && static_cast<size_t>(needed) < sizeof buffer) {
    line.append(buffer, static_cast<size_t>(needed));
  } else if (needed > 0) {
    line.resize(stampLength + static_cast<size_t>(needed) + 1);
    std::vsnprintf(line.data() + stampLength, static_cast<size_t>(needed) + 1, format, args);
    line.resize(stampLength + static_cast<size_t>(needed));
  }
  va_end(args);
  return logger->Accept(std::move(line));
}

namespace {
void CutFirstSpan(std::string& line, char open, char close) {
  const size_t start = line.find(open);
  if (start == std::string::npos) return;
  const size_t end = line.find(close, start);
  if (end == std::string::npos) return;
  line.erase(start, end - start + 1);
}
}  // namespace

void MaskEncryptedMessage(std::string& line) {
  size_t marker = line.find(std::string{'\x1C', '1'});
  if (marker == std::string::npos) marker = line.find(std::string{'\x1C', '2'});
  if (marker != std::string::npos) {
    size_t tail = line.find("sent to");
    if (tail == std::string::npos) tail = line.find("received from");
    if (tail != std::string::npos) line = line.substr(0, marker) + " Encrypted Msg ] " + line.substr(tail);
    return;
  }
  CutFirstSpan(line, '\x11', '\x12');
  CutFirstSpan(line, '\x1E', '\x1F');
}

void StripAdministrativeTranType(std::string& line) {
  static const std::string kMarker = "TranType=Administrative";
  const size_t p = line.find(kMarker);
  if (p == std::string::npos) return;
  line.erase(p, kMarker.size() + 1);  // erase clamps at the end of the line
}
