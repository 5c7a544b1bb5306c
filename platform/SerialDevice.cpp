// The termios side of the serial device. Reads and writes never block (O_NONBLOCK, VMIN and
// VTIME 0); the owner polls the queue counts and waits through WaitForInput, which also ends on
// the owner's events. The exclusive lock is an flock on the open descriptor, so it goes away
// with the descriptor even when the process dies.
#include "platform/SerialDevice.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/Settings.h"

namespace platform {

namespace {

std::string ErrnoText(const char* what, const std::string& path, int error) {
  return std::string(what) + " " + path + ": " + std::strerror(error);
}

bool BaudConstant(int baud, speed_t* out) {
  switch (baud) {
    case 300:
      *out = B300;
      return true;
    case 1200:
      *out = B1200;
      return true;
    case 2400:
      *out = B2400;
      return true;
    case 9600:
      *out = B9600;
      return true;
    case 19200:
      *out = B19200;
      return true;
    case 115200:
      *out = B115200;
      return true;
    default:
      return false;
  }
}

}  // namespace

bool ComPortDevicePath(int portNumber, std::string* path, std::string* error) {
  const CSettings& settings = GetSettings();
  const std::string pattern = settings.GetOr(kSerialSettingsSection, kDevicePatternKey, kDefaultDevicePattern);
  std::string err;
  const std::optional<long> offset =
      settings.GetInt(kSerialSettingsSection, kDeviceOffsetKey, kDefaultDeviceOffset, -100000, 100000, &err);
  if (!offset) {
    if (error) *error = err;
    return false;
  }
  std::string result;
  bool numbered = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') {
      result += pattern[i];
      continue;
    }
    if (numbered || i + 1 >= pattern.size() || pattern[i + 1] != 'd') {
      if (error)
        *error = std::string("invalid setting [") + kSerialSettingsSection + "] " + kDevicePatternKey +
                 ": it may hold one %d and no other %";
      return false;
    }
    numbered = true;
    result += std::to_string(static_cast<long>(portNumber) + *offset);
    ++i;
  }
  if (path) *path = result;
  return true;
}

std::string ModemLinesSocketPath() { return GetSettings().GetOr(kSerialSettingsSection, kModemLinesSocketKey, ""); }

CSerialDevice::~CSerialDevice() { Close(); }

bool CSerialDevice::Open(const std::string& path, const std::string& linesSocket, std::string* error) {
  Close();
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = ErrnoText("cannot open", path, errno);
    return false;
  }
  // TIOCEXCL keeps other openers out (root excepted); the lock also stops another instance of
  // this program running as root.
  if (::ioctl(fd, TIOCEXCL) != 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(fd);
    if (error) *error = ErrnoText(e == EWOULDBLOCK ? "device in use:" : "cannot claim", path, e);
    return false;
  }
  std::unique_ptr<IModemLines> lines;
  if (linesSocket.empty()) {
    lines = MakeDeviceModemLines(fd);
  } else {
    std::string why;
    lines = ConnectModemLinesSocket(linesSocket, &why);
    if (!lines) {
      ::close(fd);
      if (error) *error = "modem lines socket: " + why;
      return false;
    }
  }
  m_fd = fd;
  m_lines = std::move(lines);
  return true;
}

bool CSerialDevice::Configure(int baud, char parity, int dataBits, int stopBits) {
  if (m_fd < 0) return false;
  speed_t speed;
  if (!BaudConstant(baud, &speed)) return false;
  termios t;
  if (::tcgetattr(m_fd, &t) != 0) return false;
  // Built from zero, not from the device's previous state.
  std::memset(&t, 0, sizeof t);
  t.c_cflag = CREAD | CLOCAL | HUPCL | CRTSCTS;
  switch (parity) {
    case 'E':
    case 'e':
      t.c_cflag |= PARENB;
      break;
    case 'O':
    case 'o':
      t.c_cflag |= PARENB | PARODD;
      break;
    case 'N':
    case 'n':
      break;
    default:
      return false;
  }
  switch (dataBits) {
    case 7:
      t.c_cflag |= CS7;
      break;
    case 8:
      t.c_cflag |= CS8;
      break;
    default:
      return false;
  }
  switch (stopBits) {
    case 1:
      break;
    case 2:
      t.c_cflag |= CSTOPB;
      break;
    default:
      return false;
  }
  t.c_iflag = IGNBRK;  // no parity checking, no XON/XOFF, no character replacement
  t.c_oflag = 0;
  t.c_lflag = 0;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  if (::cfsetispeed(&t, speed) != 0 || ::cfsetospeed(&t, speed) != 0) return false;
  if (::tcsetattr(m_fd, TCSANOW, &t) != 0) {
    // A pseudo-terminal keeps 8 bits without parity whatever it is asked, and the C library
    // then reports the settings as refused once nothing else changed. Everything else must
    // be as asked.
    termios now;
    constexpr tcflag_t kFrame = CSIZE | PARENB | PARODD;
    if (errno != EINVAL || ::tcgetattr(m_fd, &now) != 0 || (now.c_cflag & ~kFrame) != (t.c_cflag & ~kFrame) ||
        now.c_iflag != t.c_iflag || now.c_lflag != t.c_lflag || ::cfgetospeed(&now) != speed)
      return false;
  }
  // A pseudo-terminal has no lines to raise; the seam's own lines answer for it.
  m_lines->SetDtr(true);
  m_lines->SetRts(true);
  return true;
}

void CSerialDevice::Close() {
  if (m_fd < 0) return;
  if (m_lines) m_lines->SetDtr(false);
  m_lines.reset();
  ::flock(m_fd, LOCK_UN);
  ::close(m_fd);
  m_fd = -1;
}

long CSerialDevice::WriteSome(const void* data, size_t length) {
  if (m_fd < 0) return -1;
  for (;;) {
    const ssize_t n = ::write(m_fd, data, length);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

long CSerialDevice::ReadSome(void* data, size_t maximum) {
  if (m_fd < 0) return -1;
  for (;;) {
    const ssize_t n = ::read(m_fd, data, maximum);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

int CSerialDevice::InputCount() const {
  int count = 0;
  if (m_fd < 0 || ::ioctl(m_fd, FIONREAD, &count) != 0) return -1;
  return count;
}

int CSerialDevice::OutputCount() const {
  int count = 0;
  if (m_fd < 0 || ::ioctl(m_fd, TIOCOUTQ, &count) != 0) return -1;
  return count;
}

bool CSerialDevice::PurgeInput() { return m_fd >= 0 && ::tcflush(m_fd, TCIFLUSH) == 0; }

bool CSerialDevice::PurgeOutput() { return m_fd >= 0 && ::tcflush(m_fd, TCOFLUSH) == 0; }

int CSerialDevice::WaitForInput(std::initializer_list<CEvent*> events, uint32_t timeoutMs) {
  if (m_fd < 0) return kWaitFailed;
  std::vector<pollfd> fds;
  fds.push_back({m_fd, POLLIN, 0});
  for (CEvent* event : events) fds.push_back({event ? event->GetPollFd() : -1, POLLIN, 0});
  const int timeout = timeoutMs == INFINITE ? -1 : static_cast<int>(timeoutMs);
  int n;
  do {
    n = ::poll(fds.data(), fds.size(), timeout);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return kWaitFailed;
  for (size_t i = 1; i < fds.size(); ++i)
    if (fds[i].revents & POLLIN) return static_cast<int>(i - 1);
  if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return kWaitFailed;
  if (fds[0].revents & POLLIN) return kInputReady;
  return WAIT_TIMEOUT;
}

}  // namespace platform
