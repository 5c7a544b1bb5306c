// The terminal's end for the modem simulator's tests: the pty slave opened the way a serial port
// is (raw, no controlling terminal), read with time-outs into a buffer that keeps what follows a
// line or a frame, and a client of the modem-lines socket.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "platform/ModemLinesProtocol.h"
#include "tools/modemsim/DialHost.h"

namespace modemsimtest {

// Reads descriptor fd into *buffer until more() is false or timeoutMs passed; false on time-out or
// end of file.
template <typename More>
bool ReadWhile(int fd, std::string* buffer, int timeoutMs, More more) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (more()) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left)) <= 0) continue;
    char chunk[1024];
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got == 0) return false;
    if (got > 0) buffer->append(chunk, static_cast<size_t>(got));
  }
  return true;
}

class CTerminal {
public:
  explicit CTerminal(const std::string& device) {
    m_fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios raw{};
    if (m_fd >= 0 && ::tcgetattr(m_fd, &raw) == 0) {
      ::cfmakeraw(&raw);
      ::tcsetattr(m_fd, TCSANOW, &raw);
    }
  }
  ~CTerminal() {
    if (m_fd >= 0) ::close(m_fd);
  }
  CTerminal(const CTerminal&) = delete;
  CTerminal& operator=(const CTerminal&) = delete;

  bool IsOpen() const { return m_fd >= 0; }

  bool Send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t sent = ::write(m_fd, bytes.data() + done, bytes.size() - done);
      if (sent < 0 && errno != EAGAIN) return false;
      if (sent > 0) done += static_cast<size_t>(sent);
    }
    return true;
  }
  bool Command(const std::string& text) { return Send(text + "\r"); }

  // The next non-empty line (CR and LF dropped); "" on time-out. Bytes after its line end stay
  // buffered.
  std::string ReadLine(int timeoutMs = 5000) {
    for (;;) {
      size_t skip = m_in.find_first_not_of("\r\n");
      m_in.erase(0, skip == std::string::npos ? m_in.size() : skip);
      size_t end = m_in.find_first_of("\r\n");
      if (end != std::string::npos) {
        std::string line = m_in.substr(0, end);
        size_t next = m_in.find_first_not_of("\r\n", end);
        m_in.erase(0, next == std::string::npos ? m_in.size() : next);  // with the line end that came
        return line;
      }
      size_t had = m_in.size();
      if (!ReadWhile(m_fd, &m_in, timeoutMs, [&] { return m_in.size() == had; })) return "";
    }
  }
  // Exactly count bytes as they come; shorter on time-out.
  std::string ReadBytes(size_t count, int timeoutMs = 5000) {
    ReadWhile(m_fd, &m_in, timeoutMs, [&] { return m_in.size() < count; });
    std::string bytes = m_in.substr(0, count);
    m_in.erase(0, bytes.size());
    return bytes;
  }
  // Everything up to and including the byte after the first ETX (a frame and what precedes it);
  // "" on time-out.
  std::string ReadThroughFrame(int timeoutMs = 5000) {
    auto complete = [&] {
      size_t etx = m_in.find(modemsim::kEtx);
      return etx != std::string::npos && m_in.size() > etx + 1;
    };
    if (!ReadWhile(m_fd, &m_in, timeoutMs, [&] { return !complete(); })) return "";
    size_t end = m_in.find(modemsim::kEtx) + 2;
    std::string bytes = m_in.substr(0, end);
    m_in.erase(0, end);
    return bytes;
  }
  const std::string& Buffered() const { return m_in; }

private:
  int m_fd = -1;
  std::string m_in;
};

// A client of the modem-lines socket.
class CLinesClient {
public:
  explicit CLinesClient(const std::string& path) {
    m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (m_fd >= 0 && ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(m_fd);
      m_fd = -1;
    }
  }
  ~CLinesClient() { Close(); }
  CLinesClient(const CLinesClient&) = delete;
  CLinesClient& operator=(const CLinesClient&) = delete;

  bool IsOpen() const { return m_fd >= 0; }
  void Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }
  bool SetDtr(bool on) {
    std::string line = modemlines::FormatLine(modemlines::kDtr, on);
    return ::send(m_fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
  }
  // The next line without its '\n'; "" on time-out.
  std::string ReadLine(int timeoutMs = 5000) {
    if (!ReadWhile(m_fd, &m_in, timeoutMs, [&] { return m_in.find('\n') == std::string::npos; })) return "";
    size_t end = m_in.find('\n');
    std::string line = m_in.substr(0, end);
    m_in.erase(0, end + 1);
    return line;
  }
  // True when a whole line is already waiting, without blocking for one.
  bool LineWaiting() {
    pollfd pfd{m_fd, POLLIN, 0};
    while (::poll(&pfd, 1, 0) > 0) {
      char chunk[256];
      ssize_t got = ::read(m_fd, chunk, sizeof chunk);
      if (got <= 0) break;
      m_in.append(chunk, static_cast<size_t>(got));
    }
    return m_in.find('\n') != std::string::npos;
  }

private:
  int m_fd = -1;
  std::string m_in;
};

}  // namespace modemsimtest
