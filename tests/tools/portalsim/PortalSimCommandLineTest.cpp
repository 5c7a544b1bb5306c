// The portal-sim program's command line and settings file.
#include <gtest/gtest.h>

#include "tests/support/TempFolder.h"
#include "tools/portalsim/PortalSimCommandLine.h"

namespace {

using namespace portalsim;

class PortalSimCommandLineTest : public ::testing::Test {
protected:
  // Both files are written anew for each test, since the fixture and its folder are built per
  // test. The numbers differ from one another, so a setting read into the wrong option shows up.
  PortalSimCommandLineTest() {
    m_folder.Write("tessgate.ini",
                   "[crypto]\nportal_passphrase=from the file\npassphrase_even_add=5\npassphrase_odd_add=11\n"
                   "[portalsim]\ndevice_id=DEV-1\nmachine_id=PC-1\nsend_time_skew=-1\nmessage_wait_ms=2500\n"
                   "record_size=5\n");
    m_folder.Write("values.txt", "3=0042\n");
  }
  bool Parse(std::vector<std::string> arguments, std::string* error) {
    // The result is reset first, so a second Parse in the same test cannot pass on values left by
    // the first.
    m_line = CPortalSimCommandLine();
    return ParsePortalSimCommandLine(arguments, &m_line, error);
  }
  std::string File(const char* name) const { return m_folder.File(name); }

  testsupport::CTempFolder m_folder;
  CPortalSimCommandLine m_line;
};

TEST_F(PortalSimCommandLineTest, SettingsFileValuesAndFaultAreRead) {
  std::string error;
  ASSERT_TRUE(Parse({"--settings", File("tessgate.ini"), "--values", File("values.txt"), "--ca-out", File("ca.pem"),
                     "--fault", "wrong-type-code:12", "--connections", "2", "--port-file", File("port")},
                    &error))
      << error;
  EXPECT_EQ(m_line.options.passPhrase, "from the file");
  EXPECT_EQ(m_line.options.evenAdd, 5u);
  EXPECT_EQ(m_line.options.oddAdd, 11u);
  EXPECT_EQ(m_line.options.expectedDeviceId, "DEV-1");
  EXPECT_EQ(m_line.options.expectedMachineId, "PC-1");
  EXPECT_EQ(m_line.options.sendTimeSkewSeconds, -1);
  EXPECT_EQ(m_line.options.messageWaitMs, 2500);
  EXPECT_EQ(m_line.options.recordSize, 5u);
  EXPECT_EQ(m_line.values[3], "0042");
  // The fault argument "wrong-type-code:12" is split at the colon into the kind and the parameter
  // number.
  EXPECT_EQ(m_line.fault.kind, EPortalFault::WrongTypeCode);
  EXPECT_EQ(m_line.fault.parameter, 12);
  EXPECT_EQ(m_line.caOut, File("ca.pem"));
  EXPECT_EQ(m_line.portFile, File("port"));
  EXPECT_EQ(m_line.connections, 2);

  // The command line wins over the file whatever the order.
  ASSERT_TRUE(Parse({"--passphrase", "typed", "--odd-add", "0", "--settings", File("tessgate.ini"), "--ca-out", "x",
                     "--fault", "portal-error", "--fault-text", "Closed account"},
                    &error))
      << error;
  EXPECT_EQ(m_line.options.passPhrase, "typed");
  // The even constant was not typed, so the file's 5 stays; an override works option by option and
  // does not drop the rest of the file.
  EXPECT_EQ(m_line.options.evenAdd, 5u);
  // A typed 0 must count as given. If 0 were taken for "not set", the file's 11 would come back
  // here.
  EXPECT_EQ(m_line.options.oddAdd, 0u);
  EXPECT_EQ(m_line.fault.kind, EPortalFault::PortalError);
  EXPECT_EQ(m_line.fault.text, "Closed account");
}

TEST_F(PortalSimCommandLineTest, BadCommandLinesAreRefusedWithAReason) {
  // 256 is one above the largest constant allowed, and the settings file has to be held to the
  // same limit as --even-add.
  m_folder.Write("bad.ini", "[crypto]\nportal_passphrase=p\npassphrase_even_add=256\n");
  // Each list has one thing wrong, so the expected reason does not depend on which check comes
  // first. In the third, --ca-out stands last with no value after it, which makes it incomplete
  // rather than missing.
  const struct {
    std::vector<std::string> arguments;
    const char* error;
  } cases[] = {
      {{"--ca-out", "x"},
       "the portal pass phrase ([crypto] portal_passphrase or --passphrase) must be 1 to 100 characters"},
      {{"--passphrase", "p"}, "--ca-out FILE is required"},
      {{"--passphrase", "p", "--ca-out"}, "unknown or incomplete argument --ca-out"},
      {{"--passphrase", "p", "--ca-out", "x", "--fault", "slow"}, "unknown fault slow"},
      {{"--passphrase", "p", "--ca-out", "x", "--fault", "bad-value:22"}, "unknown fault bad-value:22"},
      {{"--passphrase", "p", "--ca-out", "x", "--even-add", "256"}, "bad --even-add: 0 to 255"},
      {{"--passphrase", "p", "--ca-out", "x", "--connections", "-1"}, "unknown or bad argument --connections"},
      {{"--passphrase", "p", "--ca-out", "x", "--color", "red"}, "unknown or bad argument --color"},
      {{"--settings", "/nonexistent/tessgate.ini"}, "cannot read settings file /nonexistent/tessgate.ini"},
      {{"--settings", File("bad.ini")}, "invalid setting [crypto] passphrase_even_add: "},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(Parse(c.arguments, &error)) << c.arguments.front();
    // rfind with position 0 is a test for a prefix. The last case needs it: its expected text
    // stops after the colon and leaves the detail that follows open.
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
  }
}

TEST(PortalSimFaultNames, EveryFaultHasANameThatReadsBack) {
  // The walk relies on the enumerators being consecutive, from None to SilentInsideReply. A fault
  // added after SilentInsideReply is not covered until this bound is moved.
  for (int kind = static_cast<int>(EPortalFault::None); kind <= static_cast<int>(EPortalFault::SilentInsideReply);
       ++kind) {
    const auto fault = static_cast<EPortalFault>(kind);
    const std::string name = FaultName(fault);
    EXPECT_EQ(FaultByName(name), fault) << name;
    // The name must also appear in the usage text, so a new fault has to be added there as well.
    EXPECT_NE(PortalSimUsage().find(name), std::string::npos) << name;
  }
}

TEST(PortalSimDescribe, ExchangeLinesNameMismatchesAndOutcome) {
  // A fresh exchange has no handshake, and then one line is the whole description, with no outcome
  // line.
  CPortalExchange exchange;
  EXPECT_EQ(DescribeExchange(1, exchange), "exchange 1: TLS handshake did not complete\n");
  exchange.handshakeDone = true;
  exchange.requestChecked = true;
  // Two messages are made: the first stands in the place of the request and the second holds the
  // client's closing word, which is printed as the outcome.
  exchange.received.resize(2);
  exchange.received[1].payload = "OK";
  EXPECT_EQ(DescribeExchange(2, exchange), "exchange 2: request as expected\n  outcome: OK\n");
  exchange.mismatches = {"PVER: expected \"3\", got \"2\""};
  EXPECT_EQ(DescribeExchange(3, exchange),
            "exchange 3: 1 mismatch(es)\n  mismatch: PVER: expected \"3\", got \"2\"\n  outcome: OK\n");
}

}  // namespace
