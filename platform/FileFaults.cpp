/*
 * Keeps one process-wide hook behind a mutex, with an atomic flag that lets calls skip the lock
 * while no hook is installed.
 */
#include "platform/FileFaults.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace platform {

namespace {
std::atomic<bool> g_hookSet{false};
std::mutex& HookLock() {
  static std::mutex lock;
  return lock;
}
std::shared_ptr<FileFaultHook>& Hook() {  // under HookLock
  static std::shared_ptr<FileFaultHook> hook;
  return hook;
}
}  // namespace

void SetFileFaultHookForTest(FileFaultHook hook) {
  std::lock_guard<std::mutex> guard(HookLock());
  Hook() = hook ? std::make_shared<FileFaultHook>(std::move(hook)) : nullptr;
  g_hookSet.store(Hook() != nullptr);
}

int InjectedFileFault(FileCall call, const std::string& path) {
  if (!g_hookSet.load(std::memory_order_relaxed)) return 0;
  std::shared_ptr<FileFaultHook> hook;
  {
    std::lock_guard<std::mutex> guard(HookLock());
    // The copied pointer keeps the hook alive if it is replaced meanwhile, and lets it run outside
    // the lock.
    hook = Hook();
  }
  return hook ? (*hook)(call, path) : 0;
}

}  // namespace platform
