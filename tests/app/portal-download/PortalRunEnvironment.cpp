/*
 * Lets the tests run the portal-download program as a separate process against a folder they
 * prepare. BaseIni supplies the common settings, a test changes them, WriteIni stores them as
 * tessgate.ini, and RunProgram returns the output and exit status.
 */
#include "tests/app/portal-download/PortalRunEnvironment.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

extern char** environ;

namespace portaltest {

CIniValues BaseIni(const testsupport::CTempFolder& folder) {
  return {
      {"crypto",
       {{"lane_passphrase", kLanePhrase},
        {"portal_passphrase", kPortalPhrase},
        {"passphrase_even_add", std::to_string(kEvenAdd)},
        {"passphrase_odd_add", std::to_string(kOddAdd)},
        {"key_store_dir", folder.File("keys")}}},
      {"params", {{"default_phone_number", paramtest::kPhone}}},
  };
}

void WriteIni(const testsupport::CTempFolder& folder, const CIniValues& values) {
  std::string text;
  for (const auto& [section, keys] : values) {
    text += "[" + section + "]\n";
    for (const auto& [key, value] : keys) text += key + "=" + value + "\n";
  }
  folder.Write("tessgate.ini", text);
}

CProgramRun RunProgram(const std::vector<std::string>& arguments) {
  CProgramRun run;
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  // The child has no use for the read end. Only standard output goes into the pipe, so error
  // output is not captured.
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  std::vector<std::string> args{PORTAL_DOWNLOAD_PROGRAM};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // These pointers refer into args, which must not change from here on.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Without this the parent would hold a write end itself and the read loop would never see the
  // end of the output.
  close(pipeFds[1]);
  if (spawned == 0) {
    char buffer[4096];
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof(buffer))) > 0;)
      run.output.append(buffer, static_cast<size_t>(n));
    // Waits only after reading everything, as a child facing a full pipe could not exit.
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.exitStatus = WEXITSTATUS(status);
  }
  close(pipeFds[0]);
  return run;
}

CClosedPort::CClosedPort() {
  m_socket.Reset(platform::CreateTcpSocket());
  // Port 0 lets the system choose a free port. The socket stays bound but does not listen, so
  // connections are refused.
  if (m_socket.IsValid() && platform::BindIpv4(m_socket.Get(), 0, false) == 0) {
    m_port = static_cast<uint16_t>(platform::GetLocalPort(m_socket.Get()));
  }
}

}  // namespace portaltest
