// The dial host with the ValueLink host emulator behind it: a sale over the call moves the card's
// balance, and a reply lost on the line leaves the charge standing at the host until a reversal
// undoes it once.
#include <gtest/gtest.h>

#include "tests/support/TempFolder.h"
#include "tests/tools/modemsim/TerminalSide.h"
#include "tools/hostemu/HostEmulator.h"
#include "tools/modemsim/ModemSimulator.h"

using namespace modemsim;

namespace {

constexpr char kFs = '\x1c';
const std::string kAccount = "7777061234567890";

// A keyed-card message of the given type, amount field and (for a reversal) reversed type.
std::string Message(const std::string& type, const std::string& reversedType = "") {
  std::string m = "SV.99022" + std::string(1, kFs) + "40" + type + kFs + "12101500" + kFs + "1312192026" + kFs + "70" +
                  kAccount + kFs + "4299022T001" + kFs + "44" + kFs + "62        " + kFs + "041500" + kFs + "C0840";
  if (!reversedType.empty()) m += kFs + std::string("F6") + reversedType;
  return m;
}

// The value of a field in a reply text.
std::string Field(const std::string& reply, const std::string& code) {
  size_t start = 0;
  while (start <= reply.size()) {
    size_t end = reply.find(kFs, start);
    std::string field = reply.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (field.compare(0, code.size(), code) == 0) return field.substr(code.size());
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return "";
}

TEST(ModemWithHostEmulator, SaleMovesTheBalanceAndALostReplyIsReversedOnce) {
  hostemu::CHostEmulator host(10000);
  CModemSimSettings settings;
  settings.connectDelayMs = 0;
  CModemSimulator modem(settings, [&host](const std::string& message) { return host.Process(message); });
  std::string error;
  ASSERT_TRUE(modem.Start(&error)) << error;
  modemsimtest::CTerminal terminal(modem.SlavePath());
  ASSERT_TRUE(terminal.Command("ATE0"));
  ASSERT_EQ(terminal.ReadLine(), "ATE0");
  ASSERT_EQ(terminal.ReadLine(), "OK");
  ASSERT_TRUE(terminal.Command("ATDT5551234"));
  ASSERT_EQ(terminal.ReadLine(), "CONNECT 19200");
  ASSERT_EQ(terminal.ReadBytes(1), std::string(1, kEnq));

  auto exchange = [&](const std::string& message) {
    terminal.Send(FrameBlock(message));
    std::string frame = terminal.ReadThroughFrame();
    EXPECT_EQ(frame.size() >= 3 ? BlockLrc(frame.substr(1, frame.size() - 3)) : 0, frame.back());
    terminal.Send(std::string(1, kAck));
    EXPECT_EQ(terminal.ReadBytes(1), std::string(1, kEnq));
    return frame.substr(1, frame.size() - 3);
  };
  std::string reply = exchange(Message("0200"));
  EXPECT_EQ(Field(reply, "39"), "00");
  EXPECT_EQ(Field(reply, "76"), "8500");
  EXPECT_EQ(host.Balance(kAccount), 8500);

  // The second sale reaches the host, then the line drops before its reply.
  modem.QueueFault(CExchangeFault::DropCarrier);
  terminal.Send(FrameBlock(Message("0200")));
  EXPECT_EQ(terminal.ReadLine(), "NO CARRIER");
  EXPECT_EQ(host.Balance(kAccount), 7000);

  // A fresh call carries the reversal; a second one changes nothing.
  ASSERT_TRUE(terminal.Command("ATDT5551234"));
  ASSERT_EQ(terminal.ReadLine(), "CONNECT 19200");
  ASSERT_EQ(terminal.ReadBytes(1), std::string(1, kEnq));
  EXPECT_EQ(Field(exchange(Message("0704", "0200")), "39"), "00");
  EXPECT_EQ(host.Balance(kAccount), 8500);
  EXPECT_EQ(Field(exchange(Message("0704", "0200")), "39"), "34");
  EXPECT_EQ(host.Balance(kAccount), 8500);
  EXPECT_EQ(modem.State().hostMessages.size(), 4u);
  EXPECT_EQ(host.CountOfType("0704"), 2u);
}

}  // namespace
