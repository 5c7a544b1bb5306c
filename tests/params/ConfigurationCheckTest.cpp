/*
 * Checks when stored parameters count as configured. A store whose values equal the defaults makes
 * CheckConfiguration return false and show one box, while a single changed value lets it pass
 * silently. The fixture installs the defaults first, and its tests load the store before they
 * store or check anything. The last two tests skip the store and pass maps straight to the
 * comparison functions.
 */
#include "params/ConfigurationCheck.h"

#include <gtest/gtest.h>

#include "core/Logger.h"
#include "params/ParamStore.h"
#include "tests/params/ParamTestSupport.h"
#include "tests/support/ScriptedMessageBox.h"
#include "tests/support/TempFolder.h"

using paramtest::Defaults;
using paramtest::WithValues;

class ConfigurationCheckTest : public ::testing::Test {
protected:
  void SetUp() override {
    paramtest::InstallDefaults();
    store.SetLogWriter(&logger);
  }

  // Declaration order matters: scope needs dir.Path(), and store holds a pointer to logger, so
  // reverse destruction ends each user before what it uses.
  testsupport::CTempFolder dir;
  testsupport::CWorkFolderScope scope{dir.Path()};
  testsupport::CScriptedMessageBox boxes;
  CLogWriter logger;
  CParamStore store;
};

TEST_F(ConfigurationCheckTest, FirstStartWithDefaultsIsNotConfigured) {
  ASSERT_TRUE(store.LoadParamSettings());
  EXPECT_FALSE(CheckConfiguration(store));
  const auto shown = boxes.Shown();
  // Must be an ASSERT, because shown[0] below would read past the end of an empty list.
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "Configuration not Set! - Use Setup | Merchant Parameters");
  EXPECT_EQ(shown[0].type, platform::MB_OK);
}

TEST_F(ConfigurationCheckTest, OneChangedValuePassesWithoutABox) {
  ASSERT_TRUE(store.LoadParamSettings());
  ASSERT_TRUE(store.StoreParamSettings(WithValues({{21, "1$2"}})));
  EXPECT_TRUE(CheckConfiguration(store));
  EXPECT_TRUE(boxes.Shown().empty());
}

TEST_F(ConfigurationCheckTest, DownloadedSetEqualToTheDefaultsIsNotConfigured) {
  ASSERT_TRUE(store.LoadParamSettings());
  CParamSettings downloaded;
  // Storing a set is not enough to count as configured; its contents decide.
  downloaded.SetParamMap(Defaults().GetParamMap());
  ASSERT_TRUE(store.StoreParamSettings(downloaded));
  EXPECT_FALSE(CheckConfiguration(store));
  EXPECT_EQ(boxes.Shown().size(), 1u);
}

TEST_F(ConfigurationCheckTest, GlobalStoreIsCheckedByDefault) {
  // The global store outlives the fixture, so it is loaded afresh rather than trusting what an
  // earlier test left in it.
  ASSERT_TRUE(g_ParamStore.LoadParamSettings());
  EXPECT_FALSE(CheckConfiguration());
  ASSERT_TRUE(g_ParamStore.StoreParamSettings(WithValues({{3, "1234"}})));
  EXPECT_TRUE(CheckConfiguration());
}

TEST(IsDefaultSet, TheDefaultValuesAndTheVersionMustBothMatch) {
  const CParamMap defaults = Defaults().GetParamMap();
  EXPECT_TRUE(IsDefaultSet(defaults, kParamSettingsVersion));
  EXPECT_FALSE(IsDefaultSet(defaults, "2")) << "same values, other version";
  EXPECT_FALSE(IsDefaultSet(WithValues({{21, "1$2"}}).GetParamMap(), kParamSettingsVersion)) << "other values";
}

TEST(CompareParameterMaps, EntriesMustMatchWhole) {
  paramtest::InstallDefaults();
  const CParamMap defaults = Defaults().GetParamMap();
  CParamMap extra = defaults;
  extra[22] = CParamEntry(CParamFormat("NS1", 1, 2), "EXTRA", "1");
  CParamMap missing;
  for (const auto& [n, entry] : defaults)
    if (n != 5) missing[n] = entry;
  CParamMap caseDiffers = WithValues({{7, "a"}}).GetParamMap();
  const CParamMap caseBase = WithValues({{7, "A"}}).GetParamMap();
  CParamMap renamed = defaults;
  // Only the name differs, by a second space; the next case keeps the name and changes the last
  // format argument from 4 to 5.
  renamed[3] = CParamEntry(CParamFormat("NS1", 4, 4), "TERMINAL  ID", "0000");
  CParamMap reformatted = defaults;
  reformatted[3] = CParamEntry(CParamFormat("NS1", 4, 5), "TERMINAL ID", "0000");
  // Dropping 5 and adding 23 leaves as many entries as in defaults, so comparing sizes alone would
  // miss the difference.
  CParamMap renumbered = missing;
  renumbered[23] = defaults.begin()->second;

  EXPECT_TRUE(CompareParameterMaps(defaults, Defaults().GetParamMap()));
  EXPECT_TRUE(CompareParameterMaps(CParamMap(), CParamMap()));
  EXPECT_FALSE(CompareParameterMaps(defaults, extra));
  // Both orders are tried because a loop over the first map alone would never see entry 22 in the
  // second.
  EXPECT_FALSE(CompareParameterMaps(extra, defaults));
  EXPECT_FALSE(CompareParameterMaps(missing, defaults));
  EXPECT_FALSE(CompareParameterMaps(caseBase, caseDiffers));
  EXPECT_FALSE(CompareParameterMaps(defaults, renamed));
  EXPECT_FALSE(CompareParameterMaps(defaults, reformatted));
  EXPECT_FALSE(CompareParameterMaps(defaults, renumbered));
}
