// CDialBackup: the dial-backup worker. It carries ValueLink host messages over a dial-up line
// when the merchant's transport method (parameter 14) is 1 (IP with dial backup) or 2 (dial
// only). The ValueLink worker hands it a transaction by setting the queued record's status to
// 8; this worker's thread finds such records in g_TranQueue, makes sure a call to the host is
// up (initialising the modem and dialling when it is not), exchanges the record's host message
// in one framed block, and writes the record back with status 10 (reply received and parsed),
// 11 (exchange failed) or 9 (no line could be set up). It meets the ValueLink worker only
// through the queue and the transport events: while the carrier is up it keeps
// g_DialLineUpEvent set, and IsDialWorkerRunning() tells whether anyone serves status 8.
//
// A successful call stays up for the following records; the call ends with a failed exchange,
// before a reversal (which always goes on a fresh call), on loss of carrier, or at Stop.
//
// The view owns one worker, starts it with the COM port of parameter 15 and stops it with the
// other interfaces. Start and Stop run on the user-interface thread; everything else, and the
// serial port, belongs to the worker's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "comms/dial/SerialPort.h"
#include "engine/Request.h"
#include "platform/Event.h"
#include "platform/Thread.h"

// The modem commands and the dial link's control bytes.
inline constexpr char kModemInitString[] = "AT&FE0Q0V1&C1&Q6X4$F1&D2S7=23S12=4S25=8";
inline constexpr char kDialCommandPrefix[] = "ATDT";
inline constexpr char kDialStx = 0x02;
inline constexpr char kDialEtx = 0x03;
inline constexpr char kDialEnq = 0x05;
inline constexpr char kDialAck = 0x06;
inline constexpr char kDialNak = 0x15;

// STX, the host request, ETX, and the LRC over everything after STX up to and including ETX.
std::string BuildDialFrame(const std::string& hostRequest);
// True when the exclusive-or of ETX and every byte of the reply text equals the received byte.
bool CheckLrc(const std::string& replyText, char received);
// "ATDT" + the dial prefix (when not empty) + the phone number.
std::string BuildDialCommand(const std::string& dialPrefix, const std::string& phoneNumber);
// The modem's answer line, when it names a failed dial.
bool IsDialFailureAnswer(const std::string& line);

class CDialBackup {
public:
  CDialBackup() = default;
  virtual ~CDialBackup();
  CDialBackup(const CDialBackup&) = delete;
  CDialBackup& operator=(const CDialBackup&) = delete;

  // Starts the worker on COM port n and waits (dispatching this thread's messages) until its
  // thread serves records: true; or until it gives up: false, and GetLastError says why. A
  // worker that runs is stopped first.
  bool Start(int comPort);
  // Stops the thread if one runs; every serial wait ends at once.
  void Stop();
  // Why the last operation failed.
  std::string GetLastError() const;

  // The modem's answer and hang-up times; tests shorten them. Before Start.
  void SetTimingsForTest(const SModemTimings& timings) { m_timings = timings; }

private:
  void DialWorker();
  // One pass over the queue's status-8 records; afterFailure as the pass leaves it.
  void ServeRecords(bool& afterFailure);
  // 1: DSR on, 2: CTS on; false when the port is closed.
  bool CheckModemLine(int line);
  bool InitModem();
  bool DialHost();
  bool WaitForEnq();
  bool ExchangeFrame(CRequest& record);
  bool HangUp();
  void SetLastError(const std::string& text);
  void FailRecord(CRequest& record, int status);
  // The record's outcome to its request thread: the hand-over, then the queue.
  void WriteOutcome(const CRequest& record);

  CSerialPort m_serialPort;
  int m_nComPort = 0;
  std::unique_ptr<platform::CThread> m_thread;
  platform::CEvent m_failedEvent{false};
  platform::CEvent m_startedEvent{true};
  platform::CEvent m_stopEvent{true};  // also the serial port's abort event
  SModemTimings m_timings;
  mutable std::mutex m_errorLock;  // guards m_strLastError
  std::string m_strLastError;
};
