/*
 * Runs a program as a child with its standard output on a pipe. Start spawns it together with a
 * reader thread, and ReadOutput cuts the bytes into lines, which reach waiting callers through
 * m_lock and m_changed. Stop, Wait and Kill go through Reap, which collects the exit status,
 * clears m_pid and joins the reader, after which Start may be called again.
 */
#include "tests/support/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

extern char** environ;

namespace testsupport {

using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Never negative, because poll takes a negative time-out as no limit at all.
  return left > 0 ? static_cast<int>(left) : 0;
}

CChild::~CChild() {
  if (m_pid > 0) Kill();
  // Destroying a std::thread that is still joinable would end the whole program.
  if (m_reader.joinable()) m_reader.join();
}

bool CChild::Start(const std::vector<std::string>& argv, const std::string& stderrFile,
                   const std::vector<std::string>& environment) {
  if (m_reader.joinable()) m_reader.join();
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_lines.clear();
    m_ended = false;
  }
  int pipeFds[2];
  // Close-on-exec keeps both ends out of spawned programs, while the copy made on descriptor 1
  // stays open. The reader sees the end of the output only when no write end is left, so the
  // parent closes its own too.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, stderrFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // The given entries replace this process's entries of the same name.
  std::vector<std::string> envText;
  // Compares up to and including '=', so PATH=/x replaces PATH=/bin but not PATH_EXTRA=1.
  const auto named = [](const std::string& entry, const std::string& other) {
    const size_t equals = entry.find('=');
    return equals != std::string::npos && other.compare(0, equals + 1, entry, 0, equals + 1) == 0;
  };
  for (char** entry = environ; *entry != nullptr; ++entry) {
    bool replaced = false;
    for (const std::string& given : environment) replaced = replaced || named(given, *entry);
    if (!replaced) envText.emplace_back(*entry);
  }
  for (const std::string& entry : environment) envText.push_back(entry);
  std::vector<char*> env;
  // Taken only when envText is complete, since a later push_back could move the strings and leave
  // the pointers dangling.
  for (std::string& entry : envText) env.push_back(entry.data());
  env.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (rc != 0) {
    ::close(pipeFds[0]);
    return false;
  }
  m_pid = pid;
  m_reader = std::thread([this, fd = pipeFds[0]] { ReadOutput(fd); });
  return true;
}

void CChild::ReadOutput(int fd) {
  std::string pending;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      std::lock_guard<std::mutex> hold(m_lock);
      m_lines.push_back(pending.substr(0, end));
      pending.erase(0, end + 1);
      m_changed.notify_all();
    }
  }
  ::close(fd);
  // A last line without a newline still counts. It is added under the same lock as m_ended, so a
  // waiter that sees the end sees that line too.
  std::lock_guard<std::mutex> hold(m_lock);
  if (!pending.empty()) m_lines.push_back(pending);
  m_ended = true;
  m_changed.notify_all();
}

std::optional<std::string> CChild::WaitForLine(const std::string& text, int timeoutMs) {
  std::unique_lock<std::mutex> hold(m_lock);
  std::optional<std::string> found;
  // Keeps the place between wake-ups, so no line is searched twice. It starts at 0, so lines from
  // before the call match as well.
  size_t seen = 0;
  m_changed.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] {
    for (; seen < m_lines.size(); ++seen) {
      if (m_lines[seen].find(text) != std::string::npos) {
        found = m_lines[seen];
        return true;
      }
    }
    return m_ended;
  });
  return found;
}

bool CChild::OutputEnded() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_ended;
}

std::vector<std::string> CChild::Lines() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_lines;
}

int CChild::Reap(int timeoutMs) {
  if (m_pid <= 0) return -1;
  // A bounded poll on the child's end: waitpid has no time-out of its own.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(m_pid, &status, WNOHANG);
    if (done == m_pid) break;
    if (RemainingMs(deadline) == 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, &status, 0);
      break;
    }
    // Pauses for up to 20 ms, or less when output arrives, before asking again.
    std::unique_lock<std::mutex> hold(m_lock);
    m_changed.wait_for(hold, std::chrono::milliseconds(20));
  }
  // Cleared so that later calls cannot signal a process that was given the same number.
  m_pid = -1;
  // The reader needs m_lock to finish, so it must not be held here.
  if (m_reader.joinable()) m_reader.join();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void CChild::Kill() {
  if (m_pid <= 0) return;
  ::kill(m_pid, SIGKILL);
  Reap(10000);
}

int CChild::Stop(int timeoutMs) {
  if (m_pid <= 0) return -1;
  ::kill(m_pid, SIGTERM);
  return Reap(timeoutMs);
}

int CChild::Wait(int timeoutMs) { return Reap(timeoutMs); }

}  // namespace testsupport
