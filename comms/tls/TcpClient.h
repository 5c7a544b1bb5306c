// CTcpClient: the outbound TCP connection every host-side exchange runs over (the Datawire and
// portal TLS clients derive from it). It resolves a host name, connects with a time-out in
// milliseconds, sends, and receives with a time-out that also ends when the peer is gone or when
// g_ValueLinkStopEvent is set (within about a millisecond: the event's descriptor is part of the
// wait). It never throws: each operation returns a result and a failure leaves the last error
// code and text, which stay until the next failure overwrites them.
// Its connections send without delay (TCP_NODELAY). One object belongs to the thread that made
// it; it takes no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/Socket.h"

class CTcpClient {
public:
  // The last error code after a successful construction: no error yet.
  static constexpr int kNoError = 9999;
  static constexpr int kSocketCreationFailed = 3005;
  static constexpr int kConnectFailed = 3006;
  static constexpr int kSendFailed = 3003;

  CTcpClient();
  virtual ~CTcpClient();
  CTcpClient(const CTcpClient&) = delete;
  CTcpClient& operator=(const CTcpClient&) = delete;

  // Name lookup, then ConnectAddr with its first IPv4 address.
  bool Connect(const std::string& hostName, uint16_t port, int timeoutMs);
  // Non-blocking connect with a time-out; on success the socket is open and in blocking mode.
  // Any failure closes what it opened, so the object can connect again.
  bool ConnectAddr(const in_addr& address, uint16_t port, int timeoutMs);
  // Sends the whole buffer: the length on success, SOCKET_ERROR (code 3003) when any part could
  // not be sent, 0 without a call for length 0.
  int Send(const void* bytes, int length);
  // Waits for data and makes one recv: its value when data was waiting, otherwise 0 (time-out,
  // stop event set, peer gone, or no socket).
  int Receive(void* buffer, int size, int timeoutMs);
  // One plain recv.
  int RawReceive(void* buffer, int size);
  // FIONREAD succeeded and reports bytes waiting.
  bool DataAvailable();
  // The liveness probe: zero-time readability test plus a non-blocking one-byte peek.
  bool IsConnected();
  // Back to blocking mode, shutdown both ways, close. Nothing when already closed. Always true.
  bool Close();
  bool SetBlocking();
  bool SetNonBlocking();

  int GetLastError() const { return m_lastError; }
  std::string GetLastErrorText() const { return m_lastErrorText; }
  bool IsOpen() const { return m_socket != platform::INVALID_SOCKET; }
  // Bytes Send has handed to an open socket over this object's life, a failed send's whole
  // buffer included (some of it may have gone out before the failure).
  uint64_t BytesHandedOver() const { return m_bytesHandedOver; }

  // printf-style formatting of the error texts.
  static std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

protected:
  void SetLastError(int code, std::string text) {
    m_lastError = code;
    m_lastErrorText = std::move(text);
  }
  // For failures that keep the earlier code and only name themselves.
  void SetLastErrorText(std::string text) { m_lastErrorText = std::move(text); }
  platform::SOCKET Socket() const { return m_socket; }

private:
  platform::SOCKET m_socket = platform::INVALID_SOCKET;
  sockaddr_in m_peerAddress{};
  bool m_started = false;
  int m_lastError = 0;
  uint64_t m_bytesHandedOver = 0;
  std::string m_lastErrorText;
};
