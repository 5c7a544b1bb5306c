// Feeds hostile modem output to the dial link's readers: the serial port's line reader (CR
// dropped, LF ends a line, empty lines skipped, bytes after a line end kept for the next read,
// reads of at most 1023 bytes), its wait for "OK", the dial-failure answers, and the framing and
// LRC check of host messages. The port is opened once on a pseudo-terminal; each input is put
// in front of its input as bytes kept from an earlier read, so the readers see it whole and at
// once. The reading thread's clock moves one millisecond each time it is read, so a read with
// a 1 ms budget looks at the input exactly once whatever the machine's speed. Checks: a line holds no CR or LF and is
// not empty, the lines read are the input's non-empty lines in order, and a frame built around any text carries an LRC
// that checks.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "comms/dial/DialBackup.h"
#include "comms/dial/SerialPort.h"
#include "fuzz/FuzzRequire.h"
#include "fuzz/FuzzWorkFolder.h"
#include "platform/SerialDevice.h"
#include "platform/Settings.h"
#include "platform/Tick.h"

namespace {

constexpr int kMaxLinesPerInput = 8;

int g_master = -1;
CSerialPort* g_port = nullptr;

uint32_t SteppingTick() {
  thread_local uint32_t now = 0;
  return now++;
}

// The non-empty lines of the text (LF ends a line, CR dropped) that end with their LF.
std::string ExpectedLines(const std::string& text, int most) {
  std::string lines, line;
  int count = 0;
  for (char c : text) {
    if (c == '\n') {
      if (line.empty()) continue;
      lines += line + '\n';
      line.clear();
      if (++count == most) break;
    } else if (c != '\r') {
      line += c;
    }
  }
  return lines;
}

void CheckFrame(const std::string& text) {
  const std::string frame = BuildDialFrame(text);
  Require(frame.size() == text.size() + 3 && frame[0] == kDialStx && frame[frame.size() - 2] == kDialEtx);
  Require(frame.compare(1, text.size(), text) == 0);
  Require(CheckLrc(text, frame.back()) && !CheckLrc(text, static_cast<char>(frame.back() ^ 1)));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  PrepareFuzzTarget();
  g_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (g_master < 0 || ::grantpt(g_master) != 0 || ::unlockpt(g_master) != 0) return 1;
  platform::GetSettings().Set(platform::kSerialSettingsSection, platform::kDevicePatternKey, ::ptsname(g_master));
  platform::SetTickSourceForTest(SteppingTick);
  g_port = new CSerialPort();  // lives for the whole run
  return g_port->Open(1, 19200, 'N', '8', '1') ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  CheckFrame(input);
  (void)IsDialFailureAnswer(input);

  g_port->PurgeReceive();
  g_port->KeepForNextRead(input);
  // Each read takes at most 1023 bytes and a line must end within one read: the lines that end
  // within the first 1023 bytes are certain to come out.
  const size_t firstRead = std::min(input.size(), CSerialPort::kMaxReadCount);
  const std::string expected = ExpectedLines(input.substr(0, firstRead), kMaxLinesPerInput);
  std::string lines;
  for (int i = 0; i < kMaxLinesPerInput; ++i) {
    std::string line;
    if (g_port->ReadLine(1, line) != SERIAL_OK) break;
    Require(!line.empty() && line.find('\r') == std::string::npos && line.find('\n') == std::string::npos);
    (void)IsDialFailureAnswer(line);
    lines += line + '\n';
  }
  Require(lines.compare(0, expected.size(), expected) == 0);

  g_port->PurgeReceive();
  g_port->KeepForNextRead(input);
  const int ok = g_port->WaitOK(1);
  const std::string firstBytes = input.substr(0, firstRead);
  if (firstBytes.find("OK") != std::string::npos || firstBytes.find("0\r") != std::string::npos)
    Require(ok == SERIAL_OK);
  g_port->PurgeReceive();
  return 0;
}
