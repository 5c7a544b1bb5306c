// The modem-sim program: it prints the slave device, answers on the pty and the lines socket,
// takes control commands on standard input, and removes its link when it ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "tests/support/TempFolder.h"
#include "tests/tools/modemsim/TerminalSide.h"
#include "tools/modemsim/DialHost.h"

// Starts the built modem-sim program as a child process and drives it from outside, through
// commands on its standard input, the pty behind its link and the lines socket. CProgram owns the
// child and both pipes, and its destructor kills a child that nobody has waited for. Input and pty
// are separate channels without a common order, so the tests wait for the program's output line
// before they use a setting on the other side.
extern char** environ;

namespace {

// The program next to this test binary's build folder: <build>/tools/modemsim/modem-sim.
std::string ProgramPath() {
  char self[PATH_MAX] = {};
  // readlink adds no terminating zero, so the returned length sets the end of the string.
  ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return "";
  std::string path(self, static_cast<size_t>(length));
  path = path.substr(0, path.rfind('/'));  // <build>/tests
  return path.substr(0, path.rfind('/')) + "/tools/modemsim/modem-sim";
}

class CProgram {
public:
  explicit CProgram(const std::vector<std::string>& arguments) {
    int toChild[2], fromChild[2];
    // O_CLOEXEC keeps the pipe ends out of the child, except for the copies that adddup2 makes as
    // 0 and 1. If a pipe cannot be made, m_pid stays -1 and Running tells the caller.
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    std::string program = ProgramPath();
    std::vector<char*> argv{program.data()};
    // argv needs writable char pointers, so the arguments are copied. The copies must stay alive
    // and unchanged until posix_spawn returns.
    std::vector<std::string> copies = arguments;
    for (auto& argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // The pid is unspecified after a failed spawn, hence the reset to -1.
    if (posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    // Only the parent's own ends are kept. With the child's write end closed here, reading m_out
    // reaches its end once the child is gone.
    m_in = toChild[1];
    m_out = fromChild[0];
  }
  ~CProgram() {
    // After Wait the pid is -1, and kill with -1 would signal every process this user may reach,
    // so the check must stay.
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      Wait();
    }
    if (m_in >= 0) ::close(m_in);
    if (m_out >= 0) ::close(m_out);
  }
  bool Running() const { return m_pid > 0; }
  // The negation only quiets the warning about an unused result. A failed write shows up as a
  // time-out in the next Expect.
  void Tell(const std::string& line) { (void)!::write(m_in, (line + "\n").data(), line.size() + 1); }
  // The next output line that starts with prefix (earlier lines are skipped); "" on time-out.
  std::string Expect(const std::string& prefix, int timeoutMs = 5000) {
    for (;;) {
      size_t end = m_buffer.find('\n');
      if (end != std::string::npos) {
        std::string line = m_buffer.substr(0, end);
        m_buffer.erase(0, end + 1);
        // Lines that do not match are dropped for good, so calls must ask for lines in the order
        // the program prints them.
        if (line.rfind(prefix, 0) == 0) return line;
        continue;
      }
      size_t had = m_buffer.size();
      // Waits only until the buffer grows, then looks for a newline again. The time-out therefore
      // holds for each wait and not for the whole call.
      if (!modemsimtest::ReadWhile(m_out, &m_buffer, timeoutMs, [&] { return m_buffer.size() == had; })) return "";
    }
  }
  void Signal(int number) { ::kill(m_pid, number); }
  // The exit status; -1 when it did not exit normally.
  int Wait() {
    int status = 0;
    if (::waitpid(m_pid, &status, 0) != m_pid) return -1;
    // Forgetting the reaped pid keeps the destructor from killing or awaiting it again.
    m_pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

private:
  pid_t m_pid = -1;
  int m_in = -1;
  int m_out = -1;
  std::string m_buffer;
};

TEST(ModemSimProgram, AnswersAsToldOnItsInputAndCleansUp) {
  testsupport::CTempFolder folder;
  std::string link = folder.File("modem"), socketPath = folder.File("lines");
  ASSERT_EQ(::access(ProgramPath().c_str(), X_OK), 0) << ProgramPath() << " is not built";
  CProgram program({"--link", link, "--lines-socket", socketPath, "--connect-delay", "0", "--dsr", "0"});
  ASSERT_TRUE(program.Running());
  // The slave line is the sign that the program is up, so the link is opened only after it.
  std::string slave = program.Expect("slave ");
  ASSERT_FALSE(slave.empty());
  modemsimtest::CTerminal terminal(link);
  ASSERT_TRUE(terminal.IsOpen());
  modemsimtest::CLinesClient lines(socketPath);
  ASSERT_TRUE(lines.IsOpen());
  // A new client of the lines socket is first told the present state of each line; DSR is 0
  // because of the --dsr option.
  EXPECT_EQ(lines.ReadLine(), "CTS 1");
  EXPECT_EQ(lines.ReadLine(), "DSR 0");
  EXPECT_EQ(lines.ReadLine(), "DCD 0");

  program.Tell("dsr 1");
  EXPECT_EQ(lines.ReadLine(), "DSR 1");
  program.Tell("answer busy");
  ASSERT_FALSE(program.Expect("ok: answer busy").empty());
  ASSERT_TRUE(terminal.Command("ATE0DT5551234"));
  // Echo was still on while this line came in, so it is sent back. Its E0 turns echo off, which is
  // why the next dial has CONNECT as its first line.
  EXPECT_EQ(terminal.ReadLine(), "ATE0DT5551234");
  EXPECT_EQ(terminal.ReadLine(), "BUSY");
  EXPECT_FALSE(program.Expect("dial T5551234 (busy)").empty());

  program.Tell("answer connect");
  program.Tell("fault nak");
  ASSERT_FALSE(program.Expect("ok: fault nak").empty());
  ASSERT_TRUE(terminal.Command("ATDT5551234"));
  ASSERT_EQ(terminal.ReadLine(), "CONNECT 19200");
  ASSERT_EQ(terminal.ReadBytes(1), std::string(1, modemsim::kEnq));
  const std::string sale =
      "SV.1\x1c"
      "400200\x1c"
      "12101500\x1c"
      "1312192026\x1c"
      "707777\x1c"
      "041500";
  ASSERT_TRUE(terminal.Send(modemsim::FrameBlock(sale)));
  // The fault refuses a good frame once: NAK, then ENQ to ask for it again. The same frame is
  // accepted the second time.
  EXPECT_EQ(terminal.ReadBytes(2), (std::string{modemsim::kNak, modemsim::kEnq}));
  ASSERT_TRUE(terminal.Send(modemsim::FrameBlock(sale)));
  std::string reply = terminal.ReadThroughFrame();
  // Field 76 with 8500. The sale of 1500 was sent twice but must be charged once, and the balance
  // command below has to report the same value.
  EXPECT_NE(reply.find("\x1c"
                       "768500"),
            std::string::npos)
      << reply;
  program.Tell("host balance 7777");
  EXPECT_EQ(program.Expect("balance "), "balance 7777 8500");
  program.Tell("nonsense 1");
  EXPECT_EQ(program.Expect("unknown command: "), "unknown command: nonsense 1");

  program.Tell("quit");
  EXPECT_EQ(program.Wait(), 0);
  struct stat info {};
  // lstat looks at the link itself; stat would also fail on a link left behind whose device is
  // gone.
  EXPECT_NE(::lstat(link.c_str(), &info), 0);
  EXPECT_NE(::lstat(socketPath.c_str(), &info), 0);
}

TEST(ModemSimProgram, EndsOnSigtermAndRefusesBadOptions) {
  testsupport::CTempFolder folder;
  {
    CProgram program({"--link", folder.File("modem")});
    // Waits until the program is up, so that the signal meets a running program with a link to
    // remove.
    ASSERT_FALSE(program.Expect("slave ").empty());
    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(), 0);
    struct stat info {};
    EXPECT_NE(::lstat(folder.File("modem").c_str(), &info), 0);
  }
  // "x" is no valid value for the first two options, and the third is unknown; each must end the
  // program with status 2.
  for (const char* bad : {"--dial-answer", "--connect-delay", "--bogus"}) {
    CProgram program({bad, "x"});
    EXPECT_EQ(program.Wait(), 2) << bad;
  }
}

}  // namespace
