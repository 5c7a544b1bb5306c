// Installs merchant parameters in the program's parameter store for one test (in a temporary
// working folder, where the store keeps its file) and empties the store again afterwards.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "params/ParamStore.h"
#include "tests/support/TempFolder.h"

class MerchantParamsTest : public ::testing::Test {
protected:
  testsupport::CTempFolder dir;
  testsupport::CWorkFolderScope scope{dir.Path()};

  void InstallParams(const std::string& merchantId, const std::string& altMerchantId, const std::string& terminalId,
                     const std::string& currency) {
    CParamSettings set;
    set.SetDefaults();
    CParamMap map = set.GetParamMap();
    ASSERT_TRUE(map[PARAM_MERCHANT_ID].SetValue(merchantId));
    ASSERT_TRUE(map[PARAM_ALTERNATE_MERCHANT_ID].SetValue(altMerchantId));
    ASSERT_TRUE(map[PARAM_TERMINAL_ID].SetValue(terminalId));
    ASSERT_TRUE(map[PARAM_MERCHANT_CURRENCY].SetValue(currency));
    set.SetParamMap(map);
    ASSERT_TRUE(g_ParamStore.StoreParamSettings(set));
  }

  void TearDown() override { g_ParamStore.StoreParamSettings(CParamSettings()); }
};
