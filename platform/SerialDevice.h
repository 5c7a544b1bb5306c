// A serial device as the modem class sees a COM port: a termios device node opened for itself
// alone, raw, without becoming the controlling terminal, with non-blocking reads and writes
// that the owner polls; and its modem lines (CTS, DSR and carrier detect in, DTR out) behind a
// small seam, because a pseudo-terminal has none of them.
//
// COM port n maps to a device node through the [serial] settings: device_pattern (default
// "/dev/ttyS%d") holds at most one "%d", which becomes n plus device_offset (default -1, so
// COM1 is /dev/ttyS0); a pattern without "%d" names the device itself. The modem lines are the
// device's own (the modem-control ioctls) unless [serial] modem_lines_socket names a local
// socket, over which a simulated modem reports its lines and hears DTR (ModemLines.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

#include "platform/Event.h"
#include "platform/ModemLines.h"

namespace platform {

inline constexpr char kSerialSettingsSection[] = "serial";
inline constexpr char kDevicePatternKey[] = "device_pattern";
inline constexpr char kDeviceOffsetKey[] = "device_offset";
inline constexpr char kModemLinesSocketKey[] = "modem_lines_socket";
inline constexpr char kDefaultDevicePattern[] = "/dev/ttyS%d";
inline constexpr long kDefaultDeviceOffset = -1;

// The device node of COM port n under the [serial] settings. False with a text naming the key
// in *error when the pattern holds a '%' other than one "%d", or device_offset is not a number.
bool ComPortDevicePath(int portNumber, std::string* path, std::string* error);
// [serial] modem_lines_socket; empty when the device's own lines are used.
std::string ModemLinesSocketPath();

class CSerialDevice {
public:
  // What WaitForInput reports besides an event's index.
  static constexpr int kInputReady = 1000;
  static constexpr int kWaitFailed = -1;

  CSerialDevice() = default;
  ~CSerialDevice();
  CSerialDevice(const CSerialDevice&) = delete;
  CSerialDevice& operator=(const CSerialDevice&) = delete;

  // Opens the node for reading and writing, exclusively (TIOCEXCL and an exclusive lock held
  // while open), without becoming its controlling terminal, non-blocking, in raw mode, and
  // connects the modem lines (the device's own when linesSocket is empty). False with the
  // reason in *error; nothing stays open then.
  bool Open(const std::string& path, const std::string& linesSocket, std::string* error);
  // Applies the line settings: baud 300, 1200, 2400, 9600, 19200 or 115200; parity 'E', 'N' or
  // 'O' (either case); data bits 7 or 8; stop bits 1 or 2; receiver on, no parity checking, no
  // software flow control, output flow control by CTS, modem status ignored for receiving
  // (CLOCAL) and DTR dropped when the device is closed (HUPCL); then raises DTR and RTS. False
  // when a value is not one of these or the device refuses the settings.
  bool Configure(int baud, char parity, int dataBits, int stopBits);
  // Drops DTR through the lines, releases the lock and closes the node. Harmless when closed.
  void Close();
  bool IsOpen() const { return m_fd >= 0; }

  // Hands up to `length` bytes to the driver without waiting: the count taken (0 when the
  // output queue has no room now), or -1 when the device failed.
  long WriteSome(const void* data, size_t length);
  // Takes up to `maximum` waiting bytes without waiting: the count (0 when none), or -1.
  long ReadSome(void* data, size_t maximum);
  // Bytes in the driver's input and output queues; -1 when the device cannot tell.
  int InputCount() const;
  int OutputCount() const;
  // Discards what waits in the input queue, or what has not left the output queue.
  bool PurgeInput();
  bool PurgeOutput();
  // Waits up to timeoutMs until input waits or one of the events (manual-reset events only)
  // is set: the lowest set event's index, kInputReady, WAIT_TIMEOUT, or kWaitFailed when the
  // device cannot be waited on (its far end has gone, for instance).
  int WaitForInput(std::initializer_list<CEvent*> events, uint32_t timeoutMs);

  // The modem lines of the open device; nullptr when closed.
  IModemLines* Lines() { return m_lines.get(); }

private:
  int m_fd = -1;
  std::unique_ptr<IModemLines> m_lines;
};

}  // namespace platform
