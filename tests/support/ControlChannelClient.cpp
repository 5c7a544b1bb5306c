/*
 * Sends one command line to a control channel on the loopback port and returns the answer lines
 * without their line ends. For a listing, the first line says how many more to read. The result is
 * empty when connecting or sending fails, and may be short when the peer closes or the time runs
 * out.
 */
#include "tests/support/ControlChannelClient.h"

#include "tests/support/ChildProcess.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace testsupport {

std::vector<std::string> AskControlChannel(int port, const std::string& command, bool listing) {
  using Clock = std::chrono::steady_clock;

  std::vector<std::string> answer;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return answer;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return answer;
  }
  const std::string line = command + "\n";
  // MSG_NOSIGNAL turns a send to a closed peer into an error, where SIGPIPE would end the test
  // program.
  if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    ::close(fd);
    return answer;
  }
  // A "wait ..." command answers once its own time is up; everything else at once.
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  std::string pending;
  size_t expected = 1;
  while (answer.size() < expected) {
    size_t end = pending.find('\n');
    if (end != std::string::npos) {
      std::string text = pending.substr(0, end);
      if (!text.empty() && text.back() == '\r') text.pop_back();
      pending.erase(0, end + 1);
      // "OK 3" makes expected 4: the status line and three entries. Any other first line leaves it
      // at 1.
      if (answer.empty() && listing && text.rfind("OK ", 0) == 0)
        expected = 1 + std::strtoul(text.c_str() + 3, nullptr, 10);
      answer.push_back(text);
      // One recv can bring several lines, so the buffered ones are used up before polling again.
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, RemainingMs(deadline)) <= 0) break;
    char buffer[8192];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

}  // namespace testsupport
