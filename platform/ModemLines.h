// The modem lines of a serial device: CTS, DSR and carrier detect as the modem reports them,
// and DTR as the program drives it. Two forms: the device's own lines through the modem-control
// ioctls, and a local socket over which a simulated modem on a pseudo-terminal (which has no
// lines) reports its lines and hears DTR, so the whole program can run against it.
#pragma once

#include <memory>
#include <string>

namespace platform {

struct SModemStatus {
  bool cts = false;
  bool dsr = false;
  bool carrier = false;
};

class IModemLines {
public:
  virtual ~IModemLines() = default;
  // The lines as they are now; false when they cannot be read.
  virtual bool GetStatus(SModemStatus& status) = 0;
  // Raises (true) or drops DTR; false when the line cannot be changed.
  virtual bool SetDtr(bool on) = 0;
  // Raises or drops RTS; the socket form has no RTS and accepts it.
  virtual bool SetRts(bool on) = 0;
};

// The lines of the open device descriptor (not owned).
std::unique_ptr<IModemLines> MakeDeviceModemLines(int fd);
// Connects to the simulator's socket at `path`; nullptr with the reason in *error.
std::unique_ptr<IModemLines> ConnectModemLinesSocket(const std::string& path, std::string* error);

}  // namespace platform
