#include "platform/Settings.h"

#include <gtest/gtest.h>

#include "tests/support/TempFolder.h"

TEST(Settings, ReadsSectionsAndKeys) {
  platform::CSettings s;
  std::string error;
  ASSERT_TRUE(s.LoadText("[crypto]\nlane_passphrase = secret words\n[lanes]\nport=0\n", &error)) << error;
  EXPECT_EQ(s.Get("crypto", "lane_passphrase").value(), "secret words");
  EXPECT_EQ(s.GetInt("lanes", "port", 9100, 0, 65535, &error).value(), 0);
  EXPECT_EQ(s.GetInt("lanes", "missing", 9100, 0, 65535, &error).value(), 9100);
  EXPECT_FALSE(s.Get("crypto", "absent"));
}

TEST(Settings, ErrorsNameTheKeyButNeverTheValue) {
  platform::CSettings s;
  std::string error;
  ASSERT_TRUE(s.LoadText("[lanes]\nport=hunter2\nbig=70000\n", &error));
  EXPECT_FALSE(s.GetInt("lanes", "port", 9100, 0, 65535, &error));
  EXPECT_EQ(error, "invalid setting [lanes] port: not a whole number");
  EXPECT_EQ(error.find("hunter2"), std::string::npos);
  EXPECT_FALSE(s.GetInt("lanes", "big", 9100, 0, 65535, &error));
  EXPECT_EQ(error, "invalid setting [lanes] big: must be from 0 to 65535");
  EXPECT_FALSE(s.GetRequired("crypto", "lane_passphrase", &error));
  EXPECT_EQ(error, "missing required setting [crypto] lane_passphrase");
}

TEST(Settings, SyntaxErrorNamesTheLineAndMissingFileIsEmpty) {
  testsupport::CTempFolder dir;
  platform::CSettings s;
  std::string error;
  EXPECT_TRUE(s.LoadFile(dir.File("tessgate.ini"), &error));
  dir.Write("tessgate.ini", "[a]\nok=1\nthis line has no equals\n");
  EXPECT_FALSE(s.LoadFile(dir.File("tessgate.ini"), &error));
  EXPECT_EQ(error, "tessgate.ini: syntax error on line 3");
}
