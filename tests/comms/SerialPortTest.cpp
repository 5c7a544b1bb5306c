// The serial port on a pseudo-terminal: opening and its refusals, exclusive use, the modem lines
// through the lines socket, whole writes, the line reader keeping what follows a line end, the
// answers waited for, the abort event, and the hang-up fallback.
#include "comms/dial/SerialPort.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "platform/Settings.h"
#include "tests/support/ScriptedModem.h"
#include "tests/support/TempFolder.h"

namespace {

using testsupport::CScriptedModem;
using testsupport::WaitUntil;

// Points COM port 1 at a device and its lines socket for one test.
class CSerialSettingsScope {
public:
  CSerialSettingsScope(const std::string& device, const std::string& lines) {
    platform::GetSettings().Set("serial", "device_pattern", device);
    platform::GetSettings().Set("serial", "device_offset", "-1");
    platform::GetSettings().Set("serial", "modem_lines_socket", lines);
  }
  ~CSerialSettingsScope() {
    platform::GetSettings().Set("serial", "device_pattern", "/dev/ttyS%d");
    platform::GetSettings().Set("serial", "modem_lines_socket", "");
  }
};

class SerialPortTest : public ::testing::Test {
protected:
  testsupport::CTempFolder dir;
  testsupport::CWorkFolderScope work{dir.Path()};
  CScriptedModem modem{dir.Path()};
  CSerialSettingsScope settings{modem.DevicePath(), modem.LinesPath()};
  CSerialPort port;

  void OpenPort() { ASSERT_TRUE(port.Open(1, 19200, 'E', '7', '1')) << port.GetOpenError(); }
};

TEST_F(SerialPortTest, RefusesPortNumbersAndLineSettingsOutsideTheTable) {
  EXPECT_FALSE(port.Open(0, 19200, 'E', '7', '1'));
  EXPECT_FALSE(port.Open(256, 19200, 'E', '7', '1'));
  struct Case {
    int baud;
    char parity, data, stop;
  } refused[] = {{4800, 'E', '7', '1'}, {19200, 'X', '7', '1'}, {19200, 'E', '6', '1'}, {19200, 'E', '7', '3'}};
  for (const Case& c : refused) {
    EXPECT_FALSE(port.Open(1, c.baud, c.parity, c.data, c.stop)) << c.baud << c.parity << c.data << c.stop;
    EXPECT_FALSE(port.IsOpen());
  }
  // Each refused open closed the device again, so it opens now.
  OpenPort();
  EXPECT_TRUE(port.IsOpen());
  EXPECT_TRUE(port.Close());
  EXPECT_FALSE(port.IsOpen());
  EXPECT_TRUE(port.Close());
}

TEST_F(SerialPortTest, IsOpenedForOneUserAtATime) {
  OpenPort();
  CSerialPort second;
  EXPECT_FALSE(second.Open(1, 19200, 'E', '7', '1'));
  EXPECT_NE(second.GetOpenError().find("in use"), std::string::npos) << second.GetOpenError();
  port.Close();
  EXPECT_TRUE(second.Open(1, 19200, 'E', '7', '1')) << second.GetOpenError();
}

TEST_F(SerialPortTest, ModemLinesComeFromTheLinesSocketAndDtrGoesBack) {
  CScriptedModem::SBehaviour quiet;
  quiet.dsr = false;
  modem.SetBehaviour(quiet);
  EXPECT_FALSE(port.IsDsrOn());  // closed
  OpenPort();
  EXPECT_TRUE(WaitUntil([&] { return modem.DtrOn(); }));
  EXPECT_FALSE(port.IsDsrOn());
  EXPECT_TRUE(port.IsCtsOn());
  EXPECT_FALSE(port.IsCarrier());

  quiet.dsr = true;
  modem.SetBehaviour(quiet);
  EXPECT_TRUE(WaitUntil([&] { return port.IsDsrOn(); }));
  modem.SetCarrier(true);
  EXPECT_TRUE(port.WaitForCarrier(5000));
  EXPECT_TRUE(WaitUntil([&] { return port.CarrierChangeEvent().IsSet(); }));

  EXPECT_TRUE(port.DropDtr());
  EXPECT_TRUE(WaitUntil([&] { return !modem.DtrOn(); }));
  EXPECT_TRUE(port.RaiseDtr());
  EXPECT_TRUE(WaitUntil([&] { return modem.DtrOn(); }));
  port.Close();
  EXPECT_TRUE(WaitUntil([&] { return !modem.DtrOn(); }));  // closing drops DTR
}

TEST_F(SerialPortTest, TheLineReaderKeepsWhatFollowsALineEnd) {
  OpenPort();
  modem.SendRaw("\r\nCONNECT 19200\r\n\x05");
  std::string line;
  ASSERT_EQ(port.ReadLine(5000, line), SERIAL_OK);
  EXPECT_EQ(line, "CONNECT 19200");
  ASSERT_TRUE(WaitUntil([&] { return port.GetInQueue() > 0; }));
  ASSERT_EQ(port.Read(-1), 1);
  EXPECT_EQ(port.Received(), "\x05");

  // Two answers in one burst come out one by one; empty lines are skipped.
  modem.SendRaw("\r\nOK\r\n\r\nRING\r\n");
  ASSERT_EQ(port.ReadLine(5000, line), SERIAL_OK);
  EXPECT_EQ(line, "OK");
  ASSERT_EQ(port.ReadLine(5000, line), SERIAL_OK);
  EXPECT_EQ(line, "RING");
  EXPECT_EQ(port.ReadLine(20, line), SERIAL_TIMEOUT);
}

TEST_F(SerialPortTest, WaitOkTakesTextAndNumericAnswers) {
  OpenPort();
  for (const char* answer : {"\r\nOK\r\n", "0\r", "xxOKyy"}) {
    modem.SendRaw(answer);
    EXPECT_EQ(port.WaitOK(5000), SERIAL_OK) << answer;
    port.PurgeReceive();
  }
  modem.SendRaw("\r\nERROR\r\n");
  EXPECT_EQ(port.WaitOK(50), SERIAL_TIMEOUT);
}

TEST_F(SerialPortTest, TheAbortEventEndsEveryWait) {
  platform::CEvent abort(true);
  port.SetAbortEvent(&abort);
  OpenPort();
  modem.SetCarrier(true);
  ASSERT_TRUE(port.WaitForCarrier(5000));
  abort.Set();
  std::string line;
  EXPECT_EQ(port.ReadLine(60000, line), SERIAL_ABORTED);
  EXPECT_EQ(port.WaitOK(60000), SERIAL_ABORTED);
  EXPECT_EQ(port.WaitAbort(60000), SERIAL_ABORTED);
  EXPECT_FALSE(port.WaitForCarrier(60000));
  // The DTR attempt is made; nothing is sent after it.
  EXPECT_FALSE(port.HangUp());
  EXPECT_TRUE(modem.Commands().empty());
  // The port's own thread waits on the abort event too: close it before the event goes away.
  port.Close();
  port.SetAbortEvent(nullptr);
}

TEST_F(SerialPortTest, HangUpFallsBackToEscapeAndAth0WhenDtrGetsNoAnswer) {
  CScriptedModem::SBehaviour silentOnDtr;
  silentOnDtr.okAfterDtrHangUp = false;
  modem.SetBehaviour(silentOnDtr);
  SModemTimings fast;
  fast.hangUpAnswerMs = 100;
  fast.escapeGuardMs = 20;
  port.SetTimings(fast);
  OpenPort();
  modem.SetCarrier(true);
  ASSERT_TRUE(port.WaitForCarrier(5000));
  EXPECT_TRUE(port.HangUp());
  EXPECT_FALSE(port.IsCarrier());
  EXPECT_EQ(modem.Commands(), std::vector<std::string>{"ATH0"});
  EXPECT_TRUE(port.IsDtrOn());  // raised again after the DTR attempt
}

// A bare pseudo-terminal (no simulator): what the port writes is read, or not, by the test.
class RawPty {
public:
  RawPty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ::grantpt(master);
    ::unlockpt(master);
    path = ::ptsname(master);
  }
  ~RawPty() { ::close(master); }
  int master;
  std::string path;
};

TEST(SerialPortWrite, AWriteSendsEveryByteOrFails) {
  testsupport::CTempFolder dir;
  testsupport::CWorkFolderScope work{dir.Path()};
  RawPty pty;
  CSerialSettingsScope settings(pty.path, "");
  CSerialPort port;
  ASSERT_TRUE(port.Open(1, 19200, 'E', '7', '1')) << port.GetOpenError();

  // Far more than the driver's queue holds: every byte arrives, in order.
  std::string big(200000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('A' + i % 26);
  std::string received;
  std::thread reader([&] {
    char buffer[4096];
    while (received.size() < big.size()) {
      const ssize_t n = ::read(pty.master, buffer, sizeof buffer);
      if (n <= 0) break;
      received.append(buffer, static_cast<size_t>(n));
    }
  });
  EXPECT_EQ(port.Write(big, 30000), SERIAL_OK);
  reader.join();
  EXPECT_EQ(received, big);

  // Nobody reads: the write is not reported as done.
  EXPECT_EQ(port.Write(big, 50), SERIAL_TIMEOUT);
  EXPECT_EQ(port.Write(std::string(), 50), SERIAL_OK);
  EXPECT_EQ(port.WriteBuffer(big.size() + 1, 50), SERIAL_ERROR);  // more than the buffer holds
}

}  // namespace
