// A bare lane for the server tests: a loopback TCP client that sends raw bytes and reads the
// server's ETX-ended frames, with generous time-outs so a slow machine never fails a test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/Socket.h"
#include "platform/SocketServerExtra.h"

namespace testlane {

inline constexpr int kWaitMs = 10000;

class CTestLane {
public:
  explicit CTestLane(int port) : m_socket(platform::CreateTcpSocket()) {
    in_addr address{};
    platform::ParseIpv4("127.0.0.1", &address);
    m_connected =
        platform::ConnectSocket(m_socket.Get(), platform::MakeIpv4Address(address, static_cast<uint16_t>(port))) == 0;
  }

  bool IsConnected() const { return m_connected; }

  bool SendText(const std::string& bytes) { return platform::SendAll(m_socket.Get(), bytes); }

  // The next frame up to and including its ETX; "" when the server closed or nothing came.
  std::string ReadFrame(int timeoutMs = kWaitMs) {
    for (;;) {
      size_t etx = m_pending.find('\x03');
      if (etx != std::string::npos) {
        std::string frame = m_pending.substr(0, etx + 1);
        m_pending.erase(0, etx + 1);
        return frame;
      }
      if (!ReadMore(timeoutMs)) return std::string();
    }
  }

  // True when the server closes the connection (after any frames still to come are skipped).
  bool WaitForClose(int timeoutMs = kWaitMs) {
    for (;;) {
      int fired = 0;
      if (platform::SelectSocket(m_socket.Get(), platform::SELECT_READ, &fired, timeoutMs) != 1) return false;
      char buffer[4096];
      int n = platform::RecvBytes(m_socket.Get(), buffer, sizeof(buffer));
      if (n <= 0) return true;
      m_pending.append(buffer, static_cast<size_t>(n));
    }
  }

  // Whatever arrived but is not yet read as a frame.
  const std::string& Pending() const { return m_pending; }

  void Close() { m_socket.Reset(); }
  void Reset() { platform::AbortiveClose(m_socket.Release()); }
  platform::SOCKET Socket() const { return m_socket.Get(); }

private:
  bool ReadMore(int timeoutMs) {
    int fired = 0;
    if (platform::SelectSocket(m_socket.Get(), platform::SELECT_READ, &fired, timeoutMs) != 1) return false;
    char buffer[4096];
    int n = platform::RecvBytes(m_socket.Get(), buffer, sizeof(buffer));
    if (n <= 0) return false;
    m_pending.append(buffer, static_cast<size_t>(n));
    return true;
  }

  platform::CSocketHandle m_socket;
  bool m_connected = false;
  std::string m_pending;
};

}  // namespace testlane
