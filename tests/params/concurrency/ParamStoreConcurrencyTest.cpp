#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/Logger.h"
#include "params/ParamDefaults.h"
#include "params/ParamStore.h"
#include "platform/Files.h"
#include "platform/Settings.h"
#include "platform/Thread.h"
#include "tests/support/TempFolder.h"

namespace {
// Set k carries k in two parameters that a reader can match against each other.
CParamSettings NumberedSet(int k) {
  CParamSettings set;
  set.SetDefaults();
  CParamMap map = set.GetParamMap();
  char terminal[8];
  std::snprintf(terminal, sizeof terminal, "%04d", k);
  EXPECT_TRUE(map[PARAM_TERMINAL_ID].SetValue(terminal));
  EXPECT_TRUE(map[PARAM_LANE_IDS].SetValue(std::to_string(k) + "$" + std::to_string(k)));
  set.SetParamMap(map);
  return set;
}
}  // namespace

// Readers on several threads take snapshots while downloads replace the set: every snapshot is
// one whole set, never a mix of two.
TEST(ParamStoreConcurrency, EverySnapshotIsOneWholeSet) {
  testsupport::CTempFolder dir;
  testsupport::CWorkFolderScope scope{dir.Path()};
  platform::GetSettings().Set(kParamsSettingsSection, kDefaultPhoneNumberKey, "5551234");
  ASSERT_TRUE(platform::CreateFolder("CORVANE_LOGS"));
  CLogWriter logger;
  CParamStore store;
  store.SetLogWriter(&logger);
  ASSERT_TRUE(store.LoadParamSettings());
  ASSERT_TRUE(store.StoreParamSettings(NumberedSet(0)));

  constexpr int kStores = 40, kReaders = 4;
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0}, incomplete{0}, reads{0};
  std::vector<std::unique_ptr<platform::CThread>> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.push_back(std::make_unique<platform::CThread>());
    ASSERT_TRUE(readers.back()->Start([&] {
      while (!done.load()) {
        const CParamMap map = store.GetParamSettings().GetParamMap();
        if (map.GetCount() != 22) ++incomplete;
        const int k = std::stoi(map.GetParamValue(PARAM_TERMINAL_ID));
        if (map.GetParamValue(PARAM_LANE_IDS) != std::to_string(k) + "$" + std::to_string(k)) ++mixed;
        ++reads;
      }
    }));
  }
  for (int k = 1; k <= kStores; ++k) ASSERT_TRUE(store.StoreParamSettings(NumberedSet(k)));
  done = true;
  for (auto& reader : readers) reader->Join();

  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_EQ(incomplete.load(), 0);
  EXPECT_EQ(dir.Read(kParamStoreFileName), NumberedSet(kStores).ToDelimited());
  logger.Stop();
}
