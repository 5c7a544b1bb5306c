// A download on its own thread while other threads keep reading the parameter store, as lane
// sessions and workers do: every read is the old set or the new one, whole.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/comms/PortalClientTest.h"
#include "tools/portalsim/PortalSimulator.h"

class DownloadWhileReadingTest : public portaltest::CPortalClientTest {};

TEST_F(DownloadWhileReadingTest, ReadersSeeTheOldSetOrTheNewOneWhole) {
  portalsim::CPortalSimOptions options;
  options.passPhrase = portaltest::kPortalPhrase;
  options.evenAdd = portaltest::kEvenAdd;
  options.oddAdd = portaltest::kOddAdd;
  portalsim::CPortalSimulator sim(options, &portaltest::TestPki());
  sim.SetValue(1, "99022879997");
  std::string error;
  ASSERT_TRUE(sim.Start(&error)) << error;

  const std::string before = Stored();
  std::atomic<bool> done{false};
  std::vector<std::set<std::string>> seen(3);
  {
    std::vector<std::jthread> readers;
    for (auto& texts : seen) {
      readers.emplace_back([&done, &texts] {
        do {
          texts.insert(g_ParamStore.GetParamSettings().ToDelimited());
        } while (!done.load());
      });
    }
    auto client = Client("localhost:" + std::to_string(sim.Port()));
    bool stored = false;
    std::jthread download([&] { stored = client->DownloadParameters(); });
    download.join();
    EXPECT_TRUE(stored) << client->GetLastErrorText();
    done = true;
  }
  const std::string after = Stored();
  EXPECT_NE(after, before);
  for (const auto& texts : seen) {
    for (const std::string& text : texts) EXPECT_TRUE(text == before || text == after) << text;
  }
}
