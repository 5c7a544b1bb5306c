// The portal-sim program as a site uses it: settings and value files in, the CA file and the
// port out, one download served, what the client sent printed, and the exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "tests/tools/portalsim/PortalTestClient.h"

// POSIX leaves it to the program to declare environ. It is handed to posix_spawn so that the child
// gets the test's own environment.
extern char** environ;

namespace {

using namespace portaltest;

// Runs the program with the arguments, its output going to a file.
class CProgram {
public:
  // The arguments are a copy because posix_spawn wants pointers to writable characters. Those
  // pointers lead into the strings, so the program path is inserted before they are collected;
  // inserting later could move the strings.
  CProgram(std::vector<std::string> arguments, const std::string& outputFile) {
    arguments.insert(arguments.begin(), PORTAL_SIM_PROGRAM);
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    // posix_spawn finds the end of the argument list by this null pointer.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in the child in the order added: descriptor 1 is opened on the file first,
    // then 2 is made a copy of it. The other way round, error output would still go to the test's
    // own standard output.
    posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // posix_spawn returns 0 on success and an error number otherwise; m_pid is used by the
    // destructor after a success only.
    m_started = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  // A failed ASSERT leaves the test before Wait, and this then ends the child and collects it. The
  // signal has to come first, or the wait could last as long as the program serves.
  ~CProgram() {
    if (m_started && !m_waited) {
      kill(m_pid, SIGTERM);
      Wait();
    }
  }
  bool Started() const { return m_started; }
  int Wait() {
    int status = 0;
    waitpid(m_pid, &status, 0);
    // Once waited for, the process id may be given to another process, so the destructor must not
    // signal it any more.
    m_waited = true;
    // A child ended by a signal has no exit status and gives -1, which cannot be mistaken for a
    // real status of 0 to 255.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

private:
  pid_t m_pid = 0;
  bool m_started = false;
  bool m_waited = false;
};

TEST(PortalSimProgram, ServesOneDownloadWithTheFilesValuesAndReportsIt) {
  testsupport::CTempFolder folder;
  folder.Write("tessgate.ini", std::string("[crypto]\nportal_passphrase=") + kPassPhrase + "\npassphrase_even_add=" +
                                   std::to_string(kEvenAdd) + "\npassphrase_odd_add=" + std::to_string(kOddAdd) +
                                   "\n[portalsim]\ndevice_id=DEV-0042\n");
  folder.Write("values.txt", "# terminal\n3=0042\n");
  CProgram program({"--settings", folder.File("tessgate.ini"), "--values", folder.File("values.txt"), "--ca-out",
                    folder.File("portal-ca.pem"), "--port-file", folder.File("port"), "--connections", "1"},
                   folder.File("out.txt"));
  ASSERT_TRUE(program.Started());
  // The port file is written once the portal listens (bounded poll on the file itself).
  std::string port;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The loop waits for the line feed and not just for the file, since a read in the middle of the
  // write could give a shortened port number.
  while ((port = folder.Read("port")).find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(port.find('\n'), std::string::npos);

  CPortalTestBed bed(folder.File("portal-ca.pem"));  // the CA the program wrote
  {
    // The inner block destroys the client before program.Wait(), so its connection is gone by the
    // time the test waits for the program to end after its one exchange.
    CPortalTestClient client(bed);
    ASSERT_TRUE(client.Connect(static_cast<uint16_t>(std::stoi(port)))) << client.LastError();
    auto challenge = client.Receive(10000);
    ASSERT_TRUE(challenge);
    ASSERT_TRUE(client.Send(JoinRequest(client.GoodRequest(challenge->second))));
    auto reply = client.Receive(10000);
    ASSERT_TRUE(reply);
    const std::vector<CReplyItem> items = SplitReply(reply->second);
    ASSERT_NE(FindItem(items, "3"), nullptr);
    EXPECT_EQ(FindItem(items, "3")->fields[4], "0042");
    EXPECT_EQ(FindItem(items, "500")->fields[4], client.ExpectedAnswer());
    ASSERT_TRUE(client.Send("OK"));
  }
  EXPECT_EQ(program.Wait(), 0);
  // The output is read after the program has ended, when nothing more can be added to it.
  const std::string output = folder.Read("out.txt");
  // The last character of the port text is the line feed and is cut off for the comparison.
  EXPECT_NE(output.find("portal-sim listening on 127.0.0.1:" + port.substr(0, port.size() - 1)), std::string::npos);
  EXPECT_NE(output.find("exchange 1: request as expected\n  outcome: OK\n"), std::string::npos) << output;
}

}  // namespace
