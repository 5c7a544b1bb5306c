// The two forms of the modem lines. The device form asks the driver each time (TIOCMGET) and
// sets DTR and RTS with TIOCMBIS/TIOCMBIC. The socket form keeps the last state the simulator
// reported: every query first takes, without waiting, whatever lines have arrived, so a change
// that the simulator wrote before a pty byte is seen by the time that byte has been read.
#include "platform/ModemLines.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/ModemLinesProtocol.h"
#include "platform/Socket.h"
#include "platform/Tick.h"

namespace platform {

namespace {

// How long a connect waits for the simulator's first report of its three status lines.
constexpr uint32_t kFirstReportMs = 2000;

class CDeviceModemLines : public IModemLines {
public:
  explicit CDeviceModemLines(int fd) : m_fd(fd) {}
  bool GetStatus(SModemStatus& status) override {
    int bits = 0;
    if (::ioctl(m_fd, TIOCMGET, &bits) != 0) return false;
    status.cts = (bits & TIOCM_CTS) != 0;
    status.dsr = (bits & TIOCM_DSR) != 0;
    status.carrier = (bits & TIOCM_CAR) != 0;
    return true;
  }
  bool SetDtr(bool on) override { return SetBit(TIOCM_DTR, on); }
  bool SetRts(bool on) override { return SetBit(TIOCM_RTS, on); }

private:
  bool SetBit(int bit, bool on) { return ::ioctl(m_fd, on ? TIOCMBIS : TIOCMBIC, &bit) == 0; }
  int m_fd;
};

class CSocketModemLines : public IModemLines {
public:
  explicit CSocketModemLines(int fd) : m_fd(fd) {}
  ~CSocketModemLines() override {
    // Closing counts as DTR 0 at the simulator.
    ::close(m_fd);
  }

  // Waits for the first report of all three status lines; false when it does not come.
  bool ReadFirstReport(std::string* error) {
    const uint32_t start = GetTickCount();
    std::lock_guard<std::mutex> hold(m_lock);
    while (m_seen != kAllSeen) {
      const uint32_t elapsed = TickElapsed(start, GetTickCount());
      if (elapsed >= kFirstReportMs) {
        *error = "no line report from the modem";
        return false;
      }
      pollfd p{m_fd, POLLIN, 0};
      const int n = ::poll(&p, 1, static_cast<int>(kFirstReportMs - elapsed));
      if (n < 0 && errno != EINTR) {
        *error = std::strerror(errno);
        return false;
      }
      if (n > 0 && !DrainLocked()) {
        *error = "the modem closed the lines socket";
        return false;
      }
    }
    return true;
  }

  bool GetStatus(SModemStatus& status) override {
    std::lock_guard<std::mutex> hold(m_lock);
    if (!DrainLocked()) return false;
    status = m_status;
    return true;
  }
  bool SetDtr(bool on) override { return Send(modemlines::FormatLine(modemlines::kDtr, on)); }
  bool SetRts(bool on) override { return Send(modemlines::FormatLine(modemlines::kRts, on)); }

private:
  static constexpr int kAllSeen = 7;

  // Takes every waiting byte and applies the complete lines; false once the peer is gone.
  bool DrainLocked() {
    if (m_gone) return false;
    char buffer[256];
    for (;;) {
      const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        Apply(buffer, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      m_gone = true;
      return false;
    }
  }

  void Apply(const char* data, size_t length) {
    for (size_t i = 0; i < length; ++i) {
      if (data[i] != modemlines::kLineEnd) {
        if (m_partial.size() < modemlines::kMaxLineLength) m_partial += data[i];
        continue;
      }
      std::string name;
      bool on = false;
      if (modemlines::ParseLine(m_partial, &name, &on)) {
        if (name == modemlines::kCts) {
          m_status.cts = on;
          m_seen |= 1;
        } else if (name == modemlines::kDsr) {
          m_status.dsr = on;
          m_seen |= 2;
        } else if (name == modemlines::kDcd) {
          m_status.carrier = on;
          m_seen |= 4;
        }
      }
      m_partial.clear();
    }
  }

  bool Send(const std::string& line) {
    std::lock_guard<std::mutex> hold(m_lock);
    return SendAll(m_fd, line);
  }

  const int m_fd;
  std::mutex m_lock;  // guards everything below and the socket's reads and writes
  std::string m_partial;
  SModemStatus m_status;
  int m_seen = 0;
  bool m_gone = false;
};

}  // namespace

std::unique_ptr<IModemLines> MakeDeviceModemLines(int fd) { return std::make_unique<CDeviceModemLines>(fd); }

std::unique_ptr<IModemLines> ConnectModemLinesSocket(const std::string& path, std::string* error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    *error = "unusable socket path";
    return nullptr;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::strerror(errno);
    return nullptr;
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    *error = std::string("cannot connect to ") + path + ": " + std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  auto lines = std::make_unique<CSocketModemLines>(fd);
  if (!lines->ReadFirstReport(error)) return nullptr;
  return lines;
}

}  // namespace platform
