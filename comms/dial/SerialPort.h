// CSerialPort: the program's COM port with a Hayes-command modem behind it. The dial-backup
// worker (DialBackup.h) owns one and uses it on its own thread to check the modem lines, send
// AT commands and read the answers, exchange framed host messages and hang up. While the port
// is open a comm-event thread watches it and signals the change events (arrival of bytes,
// carrier, CTS and DSR changes); the waits here poll the input count in 1 ms steps instead.
//
// Every wait has a time limit and ends within about a millisecond when the owner's abort event
// (SetAbortEvent) is set. Operations that wait return a result code: 0 done, 1 the port
// reported an error, 5 time-out, 6 aborted.
//
// Bytes that arrive after a line end stay for the next read, so an ENQ that comes in the same
// burst as "CONNECT" is not lost. A write hands over every byte or reports failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/Event.h"
#include "platform/SerialDevice.h"
#include "platform/Thread.h"

enum : int {
  SERIAL_OK = 0,
  SERIAL_ERROR = 1,
  SERIAL_TIMEOUT = 5,
  SERIAL_ABORTED = 6,
};

// The modem's answer and hang-up times, in milliseconds. The product runs with these values;
// tests shorten them through CSerialPort::SetTimings and CDialBackup::SetTimingsForTest.
struct SModemTimings {
  uint32_t initAnswerMs = 5000;       // answer to the initialisation string
  uint32_t dialAnswerMs = 30000;      // answer to the dial command
  uint32_t connectCarrierMs = 100;    // carrier after "CONNECT"
  uint32_t enqWaitMs = 3000;          // the host's ENQ before a frame goes out
  uint32_t responseWindowMs = 35000;  // one window for a whole exchange
  uint32_t commandWriteMs = 5000;     // a command or frame leaving the port
  uint32_t carrierDropMs = 300;       // carrier off after DTR drop
  uint32_t hangUpAnswerMs = 2000;     // "OK" after a hang-up
  uint32_t escapeGuardMs = 1500;      // quiet time around "+++"
};

class CSerialPort {
public:
  static constexpr size_t kReceiveBufferSize = 1024;
  static constexpr size_t kMaxReadCount = kReceiveBufferSize - 1;

  CSerialPort() = default;
  virtual ~CSerialPort();
  CSerialPort(const CSerialPort&) = delete;
  CSerialPort& operator=(const CSerialPort&) = delete;

  // Opens COM port 1 to 255 (mapped to its device through the [serial] settings), applies the
  // line settings (baud 300/1200/2400/9600/19200/115200, parity E/N/O, data bits '7' or '8',
  // stop bits '1' or '2'), and starts the comm-event thread. An open port is closed first.
  // False when the number is out of range (no device touched), the device cannot be opened, a
  // setting is refused (the device is closed again) or the thread does not start.
  bool Open(int portNumber, int baud, char parity, char dataBits, char stopBits);
  // Stops the comm-event thread and closes the device (DTR drops). True when closed.
  bool Close();
  bool IsOpen() const { return m_device.IsOpen(); }
  // Why the last Open failed (for the log; the owner chooses what to show).
  std::string GetOpenError() const { return m_openError; }

  // The event that aborts every wait (not owned); set once, before Open.
  void SetAbortEvent(platform::CEvent* abortEvent) { m_abortEvent = abortEvent; }
  void SetTimings(const SModemTimings& timings) { m_timings = timings; }
  const SModemTimings& Timings() const { return m_timings; }
  // Waits on the abort event: 6 when it is set within the time, else 5. Also the sleep.
  int WaitAbort(uint32_t ms);

  // Sends every byte within the time: 0; 1 port error; 5 time-out (logged with the queue
  // state); 6 aborted. What was not sent by then is discarded.
  int Write(const void* data, size_t length, uint32_t timeoutMs);
  int Write(const std::string& text, uint32_t timeoutMs) { return Write(text.data(), text.size(), timeoutMs); }
  // Sends the first `length` bytes of the transmit buffer (the bytes of the last Write).
  int WriteBuffer(size_t length, uint32_t timeoutMs);

  // Bytes waiting to be read (kept bytes included); 0 when the port cannot tell.
  int GetInQueue();
  // Reads waiting bytes into the receive buffer, at most `maximum` (-1: all) and at most 1023;
  // the count read, 0 when nothing could be read.
  int Read(int maximum = -1);
  // The bytes of the last Read.
  std::string_view Received() const { return std::string_view(m_receive, m_received); }
  // Discards every byte waiting to be read.
  void PurgeReceive();
  // Puts bytes that were read but not used back in front of the waiting ones.
  void KeepForNextRead(std::string_view bytes) { m_kept.insert(0, bytes.data(), bytes.size()); }

  bool IsDsrOn();
  bool IsCtsOn();
  bool IsCarrier();
  bool DropDtr();
  bool RaiseDtr();
  bool IsDtrOn() const { return m_dtrOn; }
  // True as soon as carrier detect is on within the time.
  bool WaitForCarrier(uint32_t ms);

  // Sends a modem command. With addCr the modem's echo is dropped before the carriage return
  // goes out; without it the input is purged first.
  int SendCommand(const std::string& command, bool addCr);
  // The next non-empty line (CR skipped, LF ends it): 0, 5 or 6.
  int ReadLine(uint32_t ms, std::string& line);
  // Until the modem's text holds "OK" or "0\r": 0, 5 or 6.
  int WaitOK(uint32_t ms);
  bool HangUpByDTR();
  // By DTR, else by the escape sequence and "ATH0".
  bool HangUp();

  // "COMSTAT [cbInQue = %d,cbOutQue = %d, ctsHold = %d,DsrHold = %d".
  std::string FormatComStat();

  // Signalled by the comm-event thread (auto reset).
  platform::CEvent& CarrierChangeEvent() { return m_carrierEvent; }
  platform::CEvent& CtsChangeEvent() { return m_ctsEvent; }
  platform::CEvent& ReceivedCharEvent() { return m_receivedEvent; }
  platform::CEvent& DsrChangeEvent() { return m_dsrEvent; }

private:
  void CommEventThread();
  bool GetLines(platform::SModemStatus& status);

  platform::CSerialDevice m_device;
  platform::CEvent* m_abortEvent = nullptr;
  platform::CEvent m_neverSet{true};  // the sleep when no abort event was given
  SModemTimings m_timings;
  std::unique_ptr<platform::CThread> m_commThread;
  platform::CEvent m_carrierEvent{false};
  platform::CEvent m_ctsEvent{false};
  platform::CEvent m_receivedEvent{false};
  platform::CEvent m_dsrEvent{false};
  platform::CEvent m_failedEvent{true};
  platform::CEvent m_startedEvent{true};
  platform::CEvent m_stopEvent{true};
  bool m_dtrOn = false;
  std::string m_openError;
  char m_receive[kReceiveBufferSize] = {};
  size_t m_received = 0;
  std::string m_transmit;
  std::string m_kept;  // bytes read past a line end, handed out first by the next Read
};
