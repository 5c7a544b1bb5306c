// The serial device's settings and its modem-lines socket: COM port numbers mapped through the
// [serial] pattern, and the simulator's line reports read (junk ignored, a gone peer noticed)
// and DTR sent back.
#include "platform/SerialDevice.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>

#include "platform/ModemLines.h"
#include "platform/Settings.h"
#include "tests/support/TempFolder.h"

namespace {

TEST(SerialDevicePath, ComPortNumbersMapThroughThePattern) {
  struct Case {
    const char* pattern;
    // Kept as text, because the setting is text and one row needs an offset that is not a number.
    const char* offset;
    int port;
    bool ok;
    const char* path;
  } cases[] = {
      {"/dev/ttyS%d", "-1", 1, true, "/dev/ttyS0"},
      {"/dev/ttyS%d", "-1", 4, true, "/dev/ttyS3"},
      {"/dev/ttyUSB%d", "0", 2, true, "/dev/ttyUSB2"},
      {"/dev/modem", "-1", 7, true, "/dev/modem"},  // no %d: the device itself
      {"/dev/tty%s", "-1", 1, false, ""},
      {"/dev/ttyS%d%d", "-1", 1, false, ""},
      {"/dev/ttyS%", "-1", 1, false, ""},
      {"/dev/100%%", "-1", 1, false, ""},
      {"/dev/ttyS%d", "one", 1, false, ""},
  };
  // The number put in place of %d is the port plus the offset: port 4 with "-1" gives /dev/ttyS3,
  // and port 2 with "0" gives /dev/ttyUSB2. A pattern with another conversion, two of them, an
  // unfinished one or an escaped percent sign is refused.
  for (const Case& c : cases) {
    platform::GetSettings().Set("serial", "device_pattern", c.pattern);
    platform::GetSettings().Set("serial", "device_offset", c.offset);
    std::string path, error;
    EXPECT_EQ(platform::ComPortDevicePath(c.port, &path, &error), c.ok) << c.pattern << " " << c.offset;
    if (c.ok) {
      EXPECT_EQ(path, c.path);
    } else {
      // The refusal names the key, never the value.
      EXPECT_NE(error.find(std::string("] ") + (std::string(c.offset) == "one" ? "device_offset" : "device_pattern")),
                std::string::npos)
          << error;
    }
  }
  // The settings object outlives this test, so the last row's values are replaced before other
  // tests read them.
  platform::GetSettings().Set("serial", "device_pattern", "/dev/ttyS%d");
  platform::GetSettings().Set("serial", "device_offset", "-1");
}

// One accepted connection of a test-side lines socket.
class CLinesPeer {
public:
  // Binds and listens at once, so a client can connect as soon as the object exists, even before
  // Accept is called; the connection waits in the backlog.
  explicit CLinesPeer(const std::string& path) {
    m_listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the array holds; the zeroed structure supplies the closing
    // NUL.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(m_listener, 1), 0);
  }
  ~CLinesPeer() {
    CloseConnection();
    ::close(m_listener);
  }
  void Accept() { m_connection = ::accept(m_listener, nullptr, nullptr); }
  void Send(const std::string& text) {
    ASSERT_EQ(::send(m_connection, text.data(), text.size(), 0), ssize_t(text.size()));
  }
  // Loops because a stream may deliver the text in pieces. It never asks for more than is still
  // missing, so later bytes stay in the socket, and it returns a shorter text if the peer closes
  // or the read fails.
  std::string Receive(size_t length) {
    std::string text;
    char buffer[64];
    while (text.size() < length) {
      const ssize_t n = ::recv(m_connection, buffer, std::min(sizeof buffer, length - text.size()), 0);
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    return text;
  }
  void CloseConnection() {
    if (m_connection >= 0) ::close(m_connection);
    // Marks the connection as closed, so the destructor does not close the same descriptor again.
    m_connection = -1;
  }

private:
  int m_listener = -1;
  int m_connection = -1;
};

TEST(ModemLinesSocket, ReadsTheReportedLinesAndSendsDtr) {
  testsupport::CTempFolder dir;
  const std::string path = dir.File("lines.sock");
  CLinesPeer peer(path);
  // The first report may come in pieces, with a CR, among lines the reader does not know.
  std::thread reporter([&] {
    peer.Accept();
    peer.Send("CTS 1\r\nFOO 1\nDSR 2\n");
    peer.Send("DSR 0\nDC");
    peer.Send("D 1\n");
  });
  std::string error;
  // Returns only after a first report has named CTS, DSR and DCD, so the peer has to send from
  // another thread while this call waits.
  std::unique_ptr<platform::IModemLines> lines = platform::ConnectModemLinesSocket(path, &error);
  reporter.join();
  ASSERT_TRUE(lines) << error;
  platform::SModemStatus status;
  ASSERT_TRUE(lines->GetStatus(status));
  // "CTS 1" counts despite its CR. "FOO 1" and "DSR 2" are skipped, so DSR comes from the later
  // "DSR 0", and the pieces "DC" and "D 1" join into "DCD 1", the carrier.
  EXPECT_TRUE(status.cts);
  EXPECT_FALSE(status.dsr);
  EXPECT_TRUE(status.carrier);

  EXPECT_TRUE(lines->SetDtr(false));
  EXPECT_TRUE(lines->SetRts(true));
  // Two lines of six bytes each, the line end included, make 12.
  EXPECT_EQ(peer.Receive(12), "DTR 0\nRTS 1\n");

  peer.Send("DSR 1\nDCD 0\n");
  // Both lines were sent before this call, and a single GetStatus must take in the two of them.
  ASSERT_TRUE(lines->GetStatus(status));
  EXPECT_TRUE(status.dsr);
  EXPECT_FALSE(status.carrier);

  // The simulator gone: the lines can no longer be read.
  peer.CloseConnection();
  EXPECT_FALSE(lines->GetStatus(status));
}

TEST(ModemLinesSocket, ConnectFailsWithoutASimulatorOrItsFirstReport) {
  testsupport::CTempFolder dir;
  std::string error;
  // Nothing listens at this path, so the failure comes from the connect itself and not from a
  // missing report.
  EXPECT_FALSE(platform::ConnectModemLinesSocket(dir.File("none.sock"), &error));
  EXPECT_NE(error.find("cannot connect"), std::string::npos) << error;

  CLinesPeer peer(dir.File("lines.sock"));
  std::thread partial([&] {
    peer.Accept();
    peer.Send("CTS 1\nDSR 1\n");  // no DCD
  });
  // CTS and DSR arrive but DCD does not, and the peer keeps the connection open. The call must
  // therefore give up by itself, since no close will end its wait.
  EXPECT_FALSE(platform::ConnectModemLinesSocket(dir.File("lines.sock"), &error));
  partial.join();
  EXPECT_EQ(error, "no line report from the modem");
}

}  // namespace
