// The store's file holds nothing but the storage text. No file means nothing was ever stored
// (the first start); a file that cannot be read, or that holds more than the store ever writes,
// is left alone for support to look at while this run uses the defaults.
#include "params/ParamStore.h"

#include <cerrno>
#include <cstring>

#include "core/Logger.h"
#include "params/ParamDefaults.h"
#include "platform/Files.h"
#include "platform/Settings.h"

CParamStore g_ParamStore;

namespace {
constexpr mode_t kStoreFileMode = platform::kOwnerOnlyFileMode;  // the file holds the lane password

// The callers start the error at 0, so 0 here means that no reason was reported.
std::string ErrnoText(int error) { return error != 0 ? std::strerror(error) : "unknown error"; }
}  // namespace

CParamSettings CParamStore::GetParamSettings() const {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  return m_current;
}

bool CParamStore::StoreParamSettings(const CParamSettings& newSet) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  // The file goes first: if the write fails, the current set has not been touched.
  if (!WriteParamSettings(newSet)) return false;
  // A reader inside ReadCurrent can pass the current set itself; the recursive lock lets it in,
  // and the copy onto itself is skipped.
  if (&newSet != &m_current) m_current = newSet;
  // Raised while the lock is held, so a thread that sees the new count gets this set or a later
  // one from GetParamSettings.
  m_changes.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

bool CParamStore::ClearParamSettings() {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  CParamSettings defaults;
  // Built apart from the current set, which stays as it was when the write fails.
  defaults.SetDefaults();
  if (!WriteParamSettings(defaults)) return false;
  m_current = defaults;
  m_changes.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

bool CParamStore::LoadParamSettings() {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  bool result = true;
  std::string why;
  if (!LoadParamDefaults(platform::GetSettings(), &why)) {
    // Without the dial-in number the defaults are incomplete: keep them in memory only.
    SetError(PARAMSTORE_NO_DEFAULTS, why);
    m_current.SetDefaults();
    m_changes.fetch_add(1, std::memory_order_acq_rel);
    LogSettings();
    return false;
  }
  m_current.SetDefaults();
  // Readers never see these interim defaults, as the lock is held to the end. A load that goes on
  // to a successful ClearParamSettings counts twice.
  m_changes.fetch_add(1, std::memory_order_acq_rel);
  std::string text;
  switch (ReadStoredText(text)) {
    case ReadResult::Text:
      // False means another version, and the file is then overwritten with the defaults. Single
      // rejected values do not lead there: the file keeps them until the next store.
      if (m_current.FromDelimited(text)) break;
      if (!ClearParamSettings()) result = false;
      break;
    case ReadResult::NothingStored:
      if (!ClearParamSettings()) result = false;
      break;
    case ReadResult::Unreadable:
      result = false;
      break;
  }
  LogSettings();
  return result;
}

CParamStoreError CParamStore::GetStoreError() const {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  return {m_lastError, m_lastErrorText};
}

void CParamStore::SetLogWriter(CLogWriter* logger) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  m_logger = logger;
}

bool CParamStore::WriteParamSettings(const CParamSettings& set) {
  const std::string text = set.ToDelimited();
  // Needed even when each value fits its format: the table's longest values add up to 521
  // characters, which with 22 separators and "3;" makes 545.
  if (text.size() > kMaxStoredParamText) {
    SetError(PARAMSTORE_OVERFLOW, g_ParamStoreOverflowText);
    return false;
  }
  int error = 0;
  if (!platform::ReplaceFileAtomically(kParamStoreFileName, text, kStoreFileMode, &error)) {
    SetError(PARAMSTORE_WRITE_FAILED, "Param Settings cannot be written: " + ErrnoText(error));
    return false;
  }
  return true;
}

CParamStore::ReadResult CParamStore::ReadStoredText(std::string& text) {
  int error = 0;
  auto content = platform::ReadWholeFile(kParamStoreFileName, &error);
  if (!content) {
    // Only a missing file may count as nothing stored, because the load answers that by writing
    // the defaults; after another read error this would replace settings that may still be there.
    if (error == ENOENT) return ReadResult::NothingStored;
    SetError(PARAMSTORE_READ_FAILED, "Param Settings cannot be read: " + ErrnoText(error));
    return ReadResult::Unreadable;
  }
  if (content->size() > kMaxStoredParamText) {
    SetError(PARAMSTORE_READ_FAILED, "Param Settings cannot be read: the stored text is longer than 500 characters");
    return ReadResult::Unreadable;
  }
  text = std::move(*content);
  return ReadResult::Text;
}

void CParamStore::SetError(int code, std::string text) {
  m_lastError = code;
  m_lastErrorText = std::move(text);
}

void CParamStore::LogSettings() {
  // The dump is passed as an argument, since a value of type AN2 may contain '%', which must not
  // act as a format directive.
  WriteLog(m_logger != nullptr ? m_logger : GetLogger(), "%s", m_current.FormatSettings().c_str());
}
