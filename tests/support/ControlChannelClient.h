// One command on the control channel of a simulator in tools/ (datawire-sim's, on 127.0.0.1):
// the answer's lines, the first starting "OK" or "ERR".
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// `listing`: the answer is "OK n" and then n lines. Empty when the channel failed. A command that
// waits ("wait ...") is given up to two minutes.
std::vector<std::string> AskControlChannel(int port, const std::string& command, bool listing);

}  // namespace testsupport
