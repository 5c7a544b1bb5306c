// CParamStore: the one place that holds the current merchant parameter set (g_ParamStore). It
// loads the set at start-up, keeps its storage text in "MerchantParams.dat" in the working
// folder (replaced whole through a temporary file, fsync and rename, mode 0600 since it holds
// the client/server password) and hands a copy of the set to every thread that reads a
// parameter. One recursive lock guards everything and is held for each whole operation.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "params/ParamSettings.h"

class CLogWriter;

inline constexpr char kParamStoreFileName[] = "MerchantParams.dat";
// The longest storage text the store keeps.
inline constexpr size_t kMaxStoredParamText = 500;

// Store error codes and texts (the last error of GetStoreError).
enum : int {
  PARAMSTORE_OK = 0,
  PARAMSTORE_OVERFLOW = 10002,      // "Param Settings would overflow"
  PARAMSTORE_WRITE_FAILED = 10003,  // "Param Settings cannot be written: <reason>"
  PARAMSTORE_READ_FAILED = 10004,   // "Param Settings cannot be read: <reason>"
  PARAMSTORE_NO_DEFAULTS = 10005,   // the [params] default_phone_number setting is missing or bad
};
inline constexpr char g_ParamStoreOverflowText[] = "Param Settings would overflow";

struct CParamStoreError {
  int code = PARAMSTORE_OK;
  std::string text;
};

class CParamStore {
public:
  // An empty current set (no parameters, version "3") until LoadParamSettings. Does no I/O.
  CParamStore() = default;
  CParamStore(const CParamStore&) = delete;
  CParamStore& operator=(const CParamStore&) = delete;

  // A copy of the current set.
  CParamSettings GetParamSettings() const;
  // Calls read(current set) under the store's lock and returns its result: a few values of one
  // consistent set without copying the whole set (the per-request readers).
  template <typename Reader>
  auto ReadCurrent(Reader read) const {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return read(static_cast<const CParamSettings&>(m_current));
  }
  // Persists the new set, then makes it current. False (set and file unchanged, the last error
  // saying why) when its storage text is over 500 characters or the file cannot be written.
  bool StoreParamSettings(const CParamSettings& newSet);
  // Persists the default set and makes it current when that succeeded.
  bool ClearParamSettings();
  // The start-up load: first the default phone number setting (ParamDefaults), then the stored set (a value its format
  // rejects takes its default), or the defaults, persisted, when nothing usable is stored. The set is complete
  // afterwards in every case; false when the stored file cannot be read (defaults used, nothing written), when
  // persisting the defaults failed, or when the default phone number setting is missing or bad
  // (nothing written). The dump of the set goes to the log.
  bool LoadParamSettings();
  // The last failure's code and text; code 0 and "" when there was none. Never cleared.
  CParamStoreError GetStoreError() const;
  // How often the current set has been replaced (a store, a clear, a load), so what was decided
  // under one set can be told from what holds under the next. Any thread, no lock.
  uint64_t ChangeCount() const { return m_changes.load(std::memory_order_acquire); }

  // The log the load writes its dump to; nullptr (the default) is the program's logger.
  void SetLogWriter(CLogWriter* logger);

private:
  enum class ReadResult { Text, NothingStored, Unreadable };
  // Runs under the lock the caller holds.
  bool WriteParamSettings(const CParamSettings& set);
  ReadResult ReadStoredText(std::string& text);
  void SetError(int code, std::string text);
  void LogSettings();

  mutable std::recursive_mutex m_lock;
  int m_lastError = PARAMSTORE_OK;
  std::string m_lastErrorText;
  CParamSettings m_current;
  std::atomic<uint64_t> m_changes{0};
  CLogWriter* m_logger = nullptr;
};

// The program's parameter store.
extern CParamStore g_ParamStore;
