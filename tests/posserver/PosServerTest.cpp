/*
 * Checks how the lane port is read from settings text, and what starting a second server on an
 * occupied port returns.
 */
#include "posserver/PosServer.h"

#include <gtest/gtest.h>

#include "platform/Settings.h"
#include "tests/posserver/FakeLinks.h"

namespace {

TEST(PosServer, LanePortComesFromTheSettings) {
  struct Case {
    const char* ini;
    int port;
  } cases[] = {
      {"", 9100},
      {"[lanes]\nport = 9200\n", 9200},
      {"[lanes]\nport = 0\n", 0},
      {"[lanes]\nport = 65536\n", -1},
      {"[lanes]\nport = nine\n", -1},
  };
  for (const Case& c : cases) {
    platform::CSettings settings;
    std::string error;
    ASSERT_TRUE(settings.LoadText(c.ini, &error)) << error;
    EXPECT_EQ(GetLanePortSetting(settings, &error), c.port) << c.ini;
    // Only a rejected value gives -1 and must name the setting; 0 passes, 65536 is one past the
    // highest port.
    if (c.port < 0) {
      EXPECT_NE(error.find("[lanes] port"), std::string::npos) << error;
    }
  }
}

TEST(PosServer, StartsWithTheLimitOf200AndFailsWithThreeOnAPortInUse) {
  fakelinks::CFakeLinks links;
  CPosServer first(links);
  EXPECT_EQ(first.GetMaxConnections(), 200);
  // Port 0 lets the system pick a free port, so the second server must ask GetPort for it.
  ASSERT_EQ(first.Start(0), 0);
  CPosServer second(links);
  EXPECT_EQ(second.Start(static_cast<uint16_t>(first.GetPort())), 3);
}

}  // namespace
