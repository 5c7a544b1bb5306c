// Control calls and state reads from other threads while the simulator's thread carries
// exchanges and reports line changes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/TempFolder.h"
#include "tests/tools/modemsim/TerminalSide.h"
#include "tools/modemsim/ModemSimulator.h"

using namespace modemsim;

namespace {

// Runs fifty framed exchanges on one call while one thread toggles CTS, sets the connect delay and
// reads the state, and another counts the CTS lines coming out of the socket. The call is set up
// before the threads start, and the totals are checked after both have joined.
TEST(ModemSimulatorConcurrency, ControlAndStateReadsDuringExchanges) {
  testsupport::CTempFolder folder;
  CModemSimSettings settings;
  settings.linesSocketPath = folder.File("lines");
  settings.connectDelayMs = 0;
  // The reply carries what follows "SV.", so "SV.7" is answered with 7 after the 76 and a mixed-up
  // reply would show.
  CModemSimulator modem(settings, [](const std::string& message) {
    return "3900\x1c"
           "76" +
           message.substr(3);
  });
  std::string error;
  ASSERT_TRUE(modem.Start(&error)) << error;
  modemsimtest::CTerminal terminal(modem.SlavePath());
  modemsimtest::CLinesClient lines(folder.File("lines"));
  ASSERT_TRUE(terminal.IsOpen());
  ASSERT_TRUE(lines.IsOpen());
  // Takes the three status lines sent on connecting, so the first "CTS 1" is not counted as a
  // toggle.
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(lines.ReadLine().empty());

  ASSERT_TRUE(terminal.Command("ATE0"));
  ASSERT_EQ(terminal.ReadLine(), "ATE0");
  ASSERT_EQ(terminal.ReadLine(), "OK");
  ASSERT_TRUE(terminal.Command("ATDT1"));
  ASSERT_EQ(terminal.ReadLine(), "CONNECT 19200");
  ASSERT_EQ(terminal.ReadBytes(1), std::string(1, kEnq));

  constexpr int kToggles = 200;
  std::atomic<bool> done{false};
  std::thread control([&] {
    for (int i = 0; i < kToggles; ++i) {
      // Even i turns CTS off and odd i on, so each call is a change and the last, i = 199, leaves
      // it on.
      modem.SetCts(i % 2 == 0 ? false : true);
      modem.SetConnectDelay(i);
      (void)modem.State();
    }
    done = true;
  });
  int ctsLines = 0;
  std::thread reader([&] {
    while (ctsLines < kToggles) {
      std::string line = lines.ReadLine();
      // A time-out ends the thread, so a lost line shows as a low count and not as a hang.
      if (line.empty()) return;
      // The "DCD 1" from the dial is also in this stream and is passed over.
      if (line.rfind("CTS ", 0) == 0) ++ctsLines;
    }
  });

  constexpr int kExchanges = 50;
  for (int i = 0; i < kExchanges; ++i) {
    std::string message = "SV." + std::to_string(i);
    ASSERT_TRUE(terminal.Send(FrameBlock(message)));
    ASSERT_EQ(terminal.ReadThroughFrame(), FrameBlock("3900\x1c"
                                                      "76" +
                                                      std::to_string(i)));
    ASSERT_TRUE(terminal.Send(std::string(1, kAck)));
    // Left unread, this ENQ would come out in front of the next reply frame.
    ASSERT_EQ(terminal.ReadBytes(1), std::string(1, kEnq));
  }
  control.join();
  reader.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(ctsLines, kToggles);
  CModemSimState state = modem.State();
  EXPECT_EQ(state.hostMessages.size(), static_cast<size_t>(kExchanges));
  EXPECT_TRUE(state.cts);
  EXPECT_EQ(state.calls, 1);
}

}  // namespace
