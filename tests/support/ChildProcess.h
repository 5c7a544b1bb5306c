// A program run by a test or a benchmark as a child process: its standard output read line by
// line on a thread of its own (so it never blocks on a full pipe), its standard error kept in a
// file, and a bounded stop.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// The milliseconds left until the deadline, 0 once it has passed.
int RemainingMs(std::chrono::steady_clock::time_point deadline);

class CChild {
public:
  CChild() = default;
  ~CChild();
  CChild(const CChild&) = delete;
  CChild& operator=(const CChild&) = delete;

  // Starts the program; `environment` entries are added to this process's environment.
  bool Start(const std::vector<std::string>& argv, const std::string& stderrFile,
             const std::vector<std::string>& environment = {});
  // Waits until a line that contains `text` arrives; the line, or nullopt when the time ran out
  // or the program ended first.
  std::optional<std::string> WaitForLine(const std::string& text, int timeoutMs);
  std::vector<std::string> Lines();
  // SIGKILL and reap.
  void Kill();
  // SIGTERM, then waits for the end (SIGKILL after timeoutMs); the exit status, -1 when killed.
  int Stop(int timeoutMs);
  // Waits for the program to end by itself (SIGKILL after timeoutMs); the exit status as Stop.
  int Wait(int timeoutMs);
  bool Running() const { return m_pid > 0; }
  // The program closed its output (it ended, most likely).
  bool OutputEnded();
  pid_t Pid() const { return m_pid; }

private:
  void ReadOutput(int fd);
  int Reap(int timeoutMs);

  pid_t m_pid = -1;
  std::thread m_reader;
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<std::string> m_lines;
  bool m_ended = false;
};

}  // namespace testsupport
