// A TCP socket of a test's own on 127.0.0.1, at a port the system picks: it stands for another
// program that listens on a port the server is set to, or gives a free port back for a setting.
#pragma once

namespace testsupport {

class CLoopbackListener {
public:
  CLoopbackListener();  // bound and listening; Port() is -1 when that failed
  ~CLoopbackListener() { Close(); }
  CLoopbackListener(const CLoopbackListener&) = delete;
  CLoopbackListener& operator=(const CLoopbackListener&) = delete;

  int Port() const { return m_port; }
  // Closes the socket (the port is then free again); Port() keeps its number.
  void Close();

private:
  int m_fd = -1;
  int m_port = -1;
};

}  // namespace testsupport
